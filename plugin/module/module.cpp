/*
 * Gives the host its table of functions and implements most of them. initialise creates the heap,
 * buffers and stop event in the shared playback state; start_playback turns the settings into
 * options for the playback code; shut_down stops the thread and then takes everything down. Pause,
 * volume and pan go on to the host's output module when there is one, while the queries answer
 * from the playback state.
 */
#include "plugin/module/module.h"

#include <atomic>
#include <cstring>

#include "plugin/input/http_client.h"
#include "plugin/module/messages.h"
#include "plugin/playback/playback.h"
#include "plugin/playback/playback_state.h"
#include "plugin/scanner/scanner.h"
#include "plugin/settings/settings.h"
#include "plugin/tags/title.h"
#include "plugin/ui/file_info.h"

namespace {

char description[] = "Tellmar AAC Player + Ferrant v.3";
// Pairs of extension and description, each part ended by its own NUL.
char extension_list[] = "AAC\0AAC File (*.AAC)\0";  // the literal's NUL ends the list

// Null until initialise copies it from the record.
HINSTANCE instance = nullptr;

// The date is fixed when this file is compiled, so rebuilding other files leaves it unchanged.
constexpr const char ABOUT_TEXT[] =
    "Tellmar AAC Player\n"
    "Compiled on: " __DATE__
    "\n"
    "\n"
    "https://tellmar.example.org/\n"
    "Copyright (C) Tellmar\n"
    "\n"
    "Japanese localisation and some enhancements by Ferrant\n"
    "Copyright (C) Ferrant\n"
    "https://ferrant.example.org/";

// Needs playback.heap to exist. The memory belongs to that heap, so it must go back through
// release and not through free or delete.
void* allocate_zeroed(SIZE_T bytes)
{
    return HeapAlloc(playback.heap, HEAP_ZERO_MEMORY, bytes);
}

void release(void* p)
{
    if (p != nullptr && playback.heap != nullptr) HeapFree(playback.heap, 0, p);
}

}  // namespace

PlaybackState playback = {};

// The initialisers are positional and must follow the field order of InputModule. Swapping two
// functions of the same signature, such as pause_playback and resume_playback, would compile and
// give the host the wrong one.
InputModule input_module = {
    0x100,
    description,
    nullptr,
    nullptr,
    extension_list,
    1,
    1,
    show_config,
    show_about,
    initialise,
    shut_down,
    query_file_info,
    show_file_info,
    claims_file,
    start_playback,
    pause_playback,
    resume_playback,
    query_paused,
    stop_playback,
    query_length,
    query_output_time,
    request_seek,
    change_volume,
    change_pan,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    equaliser_set,
    nullptr,
    nullptr,
};

// C linkage keeps the exported name free of C++ mangling, since the host looks it up by name. Each
// call returns the same static record.
extern "C" InputModule* __cdecl winampGetInModule2()
{
    return &input_module;
}

// Settings and instance handle are taken afresh on each call; the heap then marks whether the rest
// has been set up.
void __cdecl initialise()
{
    settings_load();
    instance = input_module.module_instance;
    if (playback.heap != nullptr) return;  // already initialised
    playback.thread = nullptr;
    // -1 means no request, since 0 is a real position, the start.
    playback.seek_request_ms = -1;
    // Serialised: the host's thread and the playback thread both allocate from it.
    playback.heap = HeapCreate(0, HEAP_INITIAL_BYTES, 0);
    // Manual reset and unsignalled at first: once set, it stays set for every waiter until it is
    // reset.
    playback.stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (playback.heap != nullptr) {
        playback.pack_buffer = static_cast<uint8_t*>(allocate_zeroed(PACK_INITIAL_BYTES));
        playback.vis_buffer = static_cast<uint8_t*>(allocate_zeroed(VIS_INITIAL_BYTES));
        // Allocated INPUT_PADDING bytes larger than the window_capacity recorded below, so the
        // padding lies beyond the space counted as usable.
        playback.frame_window = static_cast<uint8_t*>(
            allocate_zeroed(WINDOW_REACHES * FRAME_WINDOW_BYTES + INPUT_PADDING));
        playback.current_file = static_cast<char*>(allocate_zeroed(CURRENT_FILE_BYTES));
        // A capacity is recorded only for a buffer that exists, so code that goes by the capacity
        // never sees room behind a null pointer.
        if (playback.pack_buffer != nullptr) playback.pack_capacity = PACK_INITIAL_BYTES;
        if (playback.vis_buffer != nullptr) playback.vis_capacity = VIS_INITIAL_BYTES;
        if (playback.frame_window != nullptr) {
            playback.window_capacity = WINDOW_REACHES * FRAME_WINDOW_BYTES;
        }
    }
    if (playback.heap == nullptr || playback.pack_buffer == nullptr ||
        playback.vis_buffer == nullptr || playback.frame_window == nullptr ||
        playback.current_file == nullptr || playback.stop_event == nullptr) {
        show_memory_error(TEXT_ALLOCATION_FAILED);
        return;
    }
    // Comes last, reached only when all the resources above exist.
    network_startup();
}

namespace {

// The boxes of a running playback's errors, as they have always been shown: the
// decoder's message without owner, the memory box.
void show_playback_error(PlaybackError error, OsselError decoder_error)
{
    if (error == PlaybackError::DECODER) {
        show_message(nullptr, ossel_error_message(decoder_error), CAPTION_ERROR, MB_OK);
    } else {
        show_memory_error(TEXT_GROWTH_FAILED);
    }
}

}  // namespace

int __cdecl start_playback(char* name)
{
    PlaybackOptions options;
    options.bits_per_sample = bits_for_resolution(settings.resolution_index);
    options.memory_mode = settings.memmap_file != 0 ? 1 : 0;
    // The normal priority the thread starts with is left as it is.
    options.set_priority = settings.priority_index != 3;
    options.thread_priority = thread_priority_for(settings.priority_index);
    options.stream = stream_options(settings);
    // Passed by address, unlike the settings above, so playback refers to the live value and not
    // to a copy taken at the start.
    options.vbr_display = &settings.vbr_display;
    options.report = show_playback_error;
    return playback_start(name, options) ? 0 : -1;
}

void __cdecl stop_playback()
{
    playback_stop();
}

// The order matters: the thread ends first because it works with these resources, the buffers go
// back while their heap still exists, and the heap goes last.
void __cdecl shut_down()
{
    if (playback.thread != nullptr) stop_playback();
    release(playback.current_file);
    release(playback.frame_window);
    release(playback.pack_buffer);
    release(playback.vis_buffer);
    // Cleared pointers and capacities let a second call find nothing to release.
    playback.current_file = nullptr;
    playback.frame_window = nullptr;
    playback.pack_buffer = nullptr;
    playback.vis_buffer = nullptr;
    playback.pack_capacity = 0;
    playback.vis_capacity = 0;
    playback.window_capacity = 0;
    if (playback.stop_event != nullptr) CloseHandle(playback.stop_event);
    playback.stop_event = nullptr;
    network_cleanup();
    seek_table_free(&playback.seek_table, &playback.seek_count);
    if (playback.heap != nullptr) HeapDestroy(playback.heap);
    // A null heap makes the next initialise build everything again.
    playback.heap = nullptr;
}

const char* about_text()
{
    return ABOUT_TEXT;
}

void __cdecl show_about(HWND parent)
{
    show_message(parent, ABOUT_TEXT, "AAC Playerについて", MB_OK);
}

// The comparison is case-sensitive and asks for no dot: "song.aac" and "xaac" give 1, "song.AAC"
// gives 0. The length test keeps the pointer from landing before the name's start.
int __cdecl claims_file(char* name)
{
    if (name == nullptr) return 0;
    const size_t n = std::strlen(name);
    return n >= 3 && std::strcmp(name + n - 3, "aac") == 0 ? 1 : 0;
}

// The flag is set even without an output module, so query_paused still answers correctly.
void __cdecl pause_playback()
{
    playback.paused = 1;
    if (input_module.output != nullptr) input_module.output->out_pause(1);
}

void __cdecl resume_playback()
{
    playback.paused = 0;
    if (input_module.output != nullptr) input_module.output->out_pause(0);
}

int __cdecl query_paused()
{
    return playback.paused;
}

int __cdecl query_length()
{
    return playback_length_ms();
}

// Estimates what is being heard by taking the audio written but not yet played off the decode
// position. At 60000 ms decoded, with 5000 written and 4600 played, the result is 59600. Without
// an output module it is the decode position itself.
int __cdecl query_output_time()
{
    const OutputModule* out = input_module.output;
    const int position = playback.decode_position_ms;
    if (out == nullptr) return position;
    return position + out->out_played_ms() - out->out_written_ms();
}

void __cdecl request_seek(int time_ms)
{
    // For other input this stores -1, which also cancels a request still waiting.
    playback.seek_request_ms = playback.info.header_type == HEADER_ADTS ? time_ms : -1;
}

// Without an output module the value is dropped, not kept for later; change_pan does the same.
void __cdecl change_volume(int volume)
{
    if (input_module.output != nullptr) input_module.output->out_volume(volume);
}

void __cdecl change_pan(int pan)
{
    if (input_module.output != nullptr) input_module.output->out_pan(pan);
}

void __cdecl equaliser_set(int /*on*/, char /*data*/[10], int /*preamp*/)
{
    // The plug-in has no equaliser.
}

const char* playing_file_name()
{
    return playback_file_name();
}

HINSTANCE plugin_instance()
{
    return instance;
}
