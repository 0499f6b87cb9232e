// The frame reader: how the frames of a raw AAC stream are found and fed to the decoder,
// the same for playback (both modes), extended read, the scanner and ossel-decode. It owns
// each framing rule once: where the audio lies between its tags, the stream's shape and
// its first frame (behind junk or a lying tag too), the next frame's offset, what makes a
// frame plausible and how a damaged stream is resynchronised, and when a failed frame is
// only the end of the data. The ADTS header itself is read through <ossel/adts.h> (only
// adts_same_format and the frame walk, asked of every frame, read their few fields' bits
// in place).
//
// Portable code over bytes and over a ByteSource, a small record of functions (a memory
// image, a local file, an HTTP body). Plain records and free functions; no state outside
// the records given; one thread at a time per record.
#pragma once

#include <ossel/adts.h>
#include <ossel/decoder.h>

#include <cstddef>
#include <cstdint>

#include "plugin/frame_reader/tag_span.h"

// The shape of a stream, as the scanner and the extended file information report it.
enum HeaderType : int32_t {
    HEADER_RAW = 0,   // headerless raw data blocks (or nothing recognised)
    HEADER_ADIF = 1,  // one ADIF header, then raw data blocks
    HEADER_ADTS = 2,  // an ADTS header ahead of every frame
};

// Unknown length or offset.
constexpr uint64_t FRAME_READER_UNKNOWN = UINT64_MAX;

// A forward byte source. read stores up to n bytes and returns how many (fewer only at the
// end of the data or on an error); skip passes over up to n bytes and returns how many.
// read_at, when the source has random access (a local file, a memory image), reads up to
// n bytes at an absolute offset and leaves the forward position as it was; null for HTTP
// bodies and pipes. buffered, when set, tells how many bytes read gives without waiting
// (a live stream is not waited on for more than a window needs); null: any amount.
// size is the source's length in bytes, FRAME_READER_UNKNOWN when not known.
struct ByteSource {
    void* context = nullptr;
    size_t (*read)(void* context, uint8_t* destination, size_t n) = nullptr;
    uint64_t (*skip)(void* context, uint64_t n) = nullptr;
    size_t (*read_at)(void* context, uint64_t offset, uint8_t* destination, size_t n) = nullptr;
    size_t (*buffered)(void* context) = nullptr;
    uint64_t size = FRAME_READER_UNKNOWN;
};

// A memory image as a ByteSource: make_memory_source fills source to read the size bytes
// at data through cursor (which must outlive the source).
struct MemoryCursor {
    const uint8_t* data;
    size_t size;
    size_t position;
};
ByteSource make_memory_source(MemoryCursor* cursor, const uint8_t* data, size_t size);

// ---------------------------------------------------------------------------------------
// Where the audio lies.

// The trailing-tag probe: the offset where the audio of source ends, its APE and ID3v1
// tags (at or after audio_start) left out, read through read_at from the source's last
// TRAILING_TAG_PROBE_BYTES. FRAME_READER_UNKNOWN when the size is unknown or the source has
// no read_at (the caller finds the tags at the end of the data, trailing_tags_in_tail).
uint64_t audio_end_of(const ByteSource& source, uint64_t audio_start);

// The same over the last tail_size bytes of data ending at absolute offset end (a window
// that has reached the end of a pipe): the offset where the audio ends.
uint64_t trailing_tags_in_tail(const uint8_t* tail, size_t tail_size, uint64_t end,
                               uint64_t audio_start);

// What find_audio_span found: the leading ID3v2 tags (tags.after holds the bytes read past
// them, to be taken before the rest of the source), and the audio's offsets.
struct AudioSpan {
    LeadingTags tags;
    uint64_t start;  // first byte after the leading tags (at most the size)
    uint64_t end;    // first byte of the trailing tags, or FRAME_READER_UNKNOWN
};

// Passes over the leading ID3v2 tags of source from its first byte and probes its
// trailing tags. The source is left just after what
// tags.after holds. Never fails.
AudioSpan find_audio_span(const ByteSource& source);

// ---------------------------------------------------------------------------------------
// The stream's shape and its first frame.

// How far past the audio start the first frame is looked for when the bytes there are no
// header: well beyond any tag body a lying size leaves behind, or a server's prefix.
constexpr size_t STREAM_START_SEARCH_BYTES = 64 * 1024;
// ADTS headers that must chain and agree (version, layer, profile, rate, channels) before
// bytes that are not at the audio's start are taken for the stream: a syncword and a
// frame length by chance are common in other data, four in a row are not.
constexpr int STREAM_START_RUN = 4;
// Bytes a caller holds from the audio start on to let find_stream_start decide wherever
// the first frame lies: the search and a run of the longest frames after it.
constexpr size_t STREAM_START_BYTES =
    STREAM_START_SEARCH_BYTES + STREAM_START_RUN * (OSSEL_ADTS_MAX_FRAME_BYTES + 1) + 2;

// How find_stream_start treats the bytes at offset 0.
enum class StartRule : uint8_t {
    FILE_START,    // the audio's start: an "ADIF" mark or an ADTS syncword there is taken
    JOINED_STREAM  // a station's stream joined mid-frame: offset 0 needs a run like any other
};

struct StreamStart {
    HeaderType type;
    size_t offset;  // of the first frame (ADTS) or of the ADIF header, from data
};

// The shape of the stream whose audio starts at data (n bytes held; ends says they are the
// last of the data): ADIF or ADTS at offset 0 (FILE_START), else the first offset within
// STREAM_START_SEARCH_BYTES where STREAM_START_RUN agreeing ADTS headers chain (a chain
// of two or more that lands on the end of the data counts as whole, and so does one that
// runs past what is held while more data follows), else raw data blocks at 0.
StreamStart find_stream_start(const uint8_t* data, size_t n, bool ends, StartRule rule);

// ---------------------------------------------------------------------------------------
// Frame after frame.

// What the frame rules need to know of the stream: its shape, the ADTS layout the decoder
// chose, and the first header's bytes (later frames are compared with them).
struct FrameRules {
    HeaderType type;
    OsselAdtsLayout layout;                  // of the stream's MPEG-4 headers
    uint8_t first[OSSEL_ADTS_HEADER_BYTES];  // the first ADTS header (zero when none)
};

// Rules for a stream of the given shape whose first frame starts at frame (valid bytes).
FrameRules frame_rules_for(HeaderType type, OsselAdtsLayout layout, const uint8_t* frame,
                           size_t valid);

// The channel configuration of the first ADTS header (0 for other shapes).
uint8_t frame_rules_channel_configuration(const FrameRules& rules);

// The next frame's offset from the frame at frame (valid bytes readable from it), given the
// bytes_consumed the decoder reported: the ADTS rule of <ossel/adts.h> for ADTS streams,
// the decoder's count for the others. valid must hold aac_frame_length + 2 bytes while
// more data follows (FRAME_READER_REACH does).
uint32_t next_frame_offset(const FrameRules& rules, const uint8_t* frame, size_t valid,
                           uint32_t bytes_consumed);

// Whether an ADTS frame that agrees with the first header (version, layer, profile,
// sampling frequency index) starts at p (left bytes held from p) and ends at the end of
// the data (ends: nothing follows what is held) or on the next syncword.
bool plausible_frame(const FrameRules& rules, const uint8_t* p, size_t left, bool ends);

// Whether the ADTS headers at a and b (OSSEL_ADTS_HEADER_BYTES each) name the same
// sampling frequency index and channel configuration: frames of one format.
bool adts_same_format(const uint8_t* a, const uint8_t* b);

// Resynchronisation over held bytes: the first offset at or after from (in data, valid
// bytes) where a plausible frame starts. Offsets whose frame cannot be judged yet (fewer
// than FRAME_READER_REACH bytes after them while more data follows) are not tried:
// *judged (when given) receives the first offset not tried. Returns valid when none.
size_t find_next_frame(const FrameRules& rules, const uint8_t* data, size_t valid, size_t from,
                       bool ends, size_t* judged = nullptr);

// Whether a failed frame is only the end of the data (ends: the valid bytes from frame on
// are the input's last): trailing bytes that hold no frame (padding, a tag) within the
// decoder's syncword search, a frame the end of the data cut short (the decoder ran out of
// data, or the frame's ADTS header announces more bytes than are left, whatever the error
// the cut bytes made), or nothing at all.
bool failure_is_end_of_data(const FrameRules& rules, OsselError error, const uint8_t* frame,
                            size_t valid, bool ends);

// ---------------------------------------------------------------------------------------
// The frame window: the bytes from the next frame on, read from a ByteSource.

// Bytes the window holds from the next frame on whenever the input has them, at least:
// the longest ADTS frame (8191 bytes) and the syncword after it, so that the next frame's
// start is decided as it is over the whole input, with room to spare.
constexpr uint32_t FRAME_READER_REACH = 8192 + 16;
// Zeroed bytes after a window's valid bytes. The decoder is always given the exact count
// of valid bytes; the padding only keeps stray reads inside the block.
constexpr uint32_t FRAME_WINDOW_PADDING = 16;

// A window onto the input. bytes (capacity + FRAME_WINDOW_PADDING, owned by the caller)
// holds the input from offset base on, fill bytes of it valid and every byte after them
// zero; the next frame starts at start. The window reads from source up to audio_end, and
// keeps reach bytes from start on while the input has them. A window without a read
// function is a memory image: all of the input is there from the start.
struct FrameWindow {
    ByteSource source;
    uint8_t* bytes;
    uint32_t capacity;  // at least 2 x reach
    uint32_t reach;     // at least FRAME_READER_REACH
    uint32_t start;
    uint32_t fill;
    uint64_t base;         // input offset of bytes[0]
    uint64_t audio_end;    // input offset where the audio ends, or FRAME_READER_UNKNOWN
    uint64_t audio_start;  // where the leading tags end (for the tags at a pipe's end)
    bool input_ended;      // nothing more comes from the source (or the audio's end is read)
    bool tags_at_end;      // at the end of the data, leave its trailing tags out (a source
                           // without read_at, whose size was not known)
};

// Sets the window up over source, empty, the input standing at offset base.
void frame_window_init(FrameWindow* w, const ByteSource& source, uint8_t* bytes, uint32_t capacity,
                       uint32_t reach, uint64_t base, uint64_t audio_end);
// Sets the window up over a memory image of size bytes (the input's offset 0 at bytes[0]);
// bytes needs FRAME_WINDOW_PADDING zeroed bytes behind them.
void frame_window_init_image(FrameWindow* w, uint8_t* bytes, uint32_t size);

// Makes the reach readable from start on: when fewer bytes than the reach are left, reads
// on, at least up to the reach (fewer only at the end of the input), and beyond it up to
// the window's capacity as far as the source holds bytes without a wait. The unread bytes
// move to the front first when the reach does not fit behind them.
void frame_window_top_up(FrameWindow* w);

// Bytes held from the next frame on, and whether they are the input's last.
inline uint32_t frame_window_valid(const FrameWindow& w)
{
    return w.fill - w.start;
}
inline const uint8_t* frame_window_next(const FrameWindow& w)
{
    return w.bytes + w.start;
}
bool frame_window_at_end(const FrameWindow& w);

// Input offset of the next frame.
inline uint64_t frame_window_offset(const FrameWindow& w)
{
    return w.base + w.start;
}

// Appends n bytes already read from the source (the bytes read past the leading tags),
// as many as fit before the audio's end.
void frame_window_take(FrameWindow* w, const uint8_t* bytes, size_t n);

// Passes over n bytes from the next frame on (a frame, an ADIF header), reading past the
// window when they reach beyond it.
void frame_window_advance(FrameWindow* w, uint64_t n);

// Empties the window after its source moved to offset (a seek), and fills it again.
void frame_window_restart(FrameWindow* w, uint64_t offset);

// After a failed ADTS frame: moves start to the next plausible frame after it, reading on
// as needed; false (the window at its end) when none follows.
bool frame_window_resynchronise(FrameWindow* w, const FrameRules& rules);

// ---------------------------------------------------------------------------------------
// The ADTS frame walk: the chain of frame lengths without decoding.

// How a walk reads the headers. The scanner's walk differs from the decoder's reading in
// two named ways: it takes a header only with layer 00, and the first frame's ID bit
// decides the header layout of every frame (the decoder reads each frame's own).
struct AdtsWalkRule {
    bool require_layer_zero;
    bool layout_from_first_frame;
};
constexpr AdtsWalkRule DECODER_WALK{false, false};
constexpr AdtsWalkRule SCANNER_WALK{true, true};

struct AdtsWalk {
    AdtsWalkRule rule;
    OsselAdtsLayout layout;  // the stream's
    uint32_t frames;         // headers taken so far
    uint8_t first_id;        // the first frame's ID bit
};

// Starts a walk over a stream of the given layout.
AdtsWalk adts_walk_start(AdtsWalkRule rule, OsselAdtsLayout layout);

// Whether a header the walk takes starts at h (n bytes held, at least 2): the syncword,
// and layer 00 when the rule asks for it.
bool adts_walk_sync(const AdtsWalk& walk, const uint8_t* h, size_t n);

// Takes the header at h (n bytes held): its frame length, and header's fields when
// header is given (read whole only then); 0 when it is no header the walk takes (no
// syncword, a frame shorter than its header, fewer than OSSEL_ADTS_HEADER_BYTES bytes).
// Counts the frame.
uint32_t adts_walk_take(AdtsWalk* walk, const uint8_t* h, size_t n, OsselAdtsHeader* header);

// The frames of the chain of ADTS frame lengths (DECODER_WALK) from offset first, where the
// source stands, to audio_end; -1 when the chain does not end exactly there (a header
// missing, a frame running past the end, the data ending early). Reads the headers and
// skips the rest of each frame.
int64_t count_adts_frames(const ByteSource& source, uint64_t first, uint64_t audio_end,
                          OsselAdtsLayout layout);
