// Tags as the titles and the file information dialog read them, and the rewrite that
// saves the dialog's rows: genre names, UTF-16 and ISO-8859-1 text, the frames the list
// cannot show, the audio bytes, and the files a save must leave alone.
#include <gtest/gtest.h>
#include <id3.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/tags/frames.h"
#include "plugin/tags/genre.h"
#include "plugin/tags/id3_additions.h"
#include "plugin/tags/id3v2_frames.h"
#include "plugin/tags/tag_file.h"
#include "plugin/tags/tag_text.h"
#include "plugin/tags/title.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

void append(Bytes* out, const std::string& s)
{
    out->insert(out->end(), s.begin(), s.end());
}

// One ID3v2.3 frame with the given body.
Bytes frame(const char* id, const Bytes& body)
{
    Bytes f(id, id + 4);
    const uint32_t n = uint32_t(body.size());
    for (int shift : {24, 16, 8, 0}) f.push_back(uint8_t(n >> shift));
    f.push_back(0);
    f.push_back(0);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// A text frame body in ISO-8859-1 (bytes as given).
Bytes latin1_text(const std::string& text)
{
    Bytes b{0};
    append(&b, text);
    return b;
}

// A text frame body in UTF-16 with a little-endian byte order mark, as taggers write it.
Bytes utf16_text(const std::wstring& text)
{
    Bytes b{1, 0xFF, 0xFE};
    for (wchar_t c : text) {
        b.push_back(uint8_t(c & 0xFF));
        b.push_back(uint8_t(c >> 8));
    }
    return b;
}

Bytes picture_body()
{
    Bytes b{0};
    append(&b, std::string("image/png\0\x03\0", 12));
    for (int i = 0; i < 300; ++i) b.push_back(uint8_t(i * 7));
    return b;
}

Bytes tag_of(const std::vector<Bytes>& frames, uint32_t padding = 32)
{
    Bytes body;
    for (const Bytes& f : frames) body.insert(body.end(), f.begin(), f.end());
    body.resize(body.size() + padding, 0);
    Bytes t{'I', 'D', '3', 3, 0, 0};
    const uint32_t n = uint32_t(body.size());
    for (int shift : {21, 14, 7, 0}) t.push_back(uint8_t((n >> shift) & 0x7F));
    t.insert(t.end(), body.begin(), body.end());
    return t;
}

Bytes audio_bytes()
{
    Bytes audio;
    for (int i = 0; i < 40; ++i)
        test_support::append_adts_frame(&audio, test_support::AdtsFields{}, 200 + i);
    return audio;
}

Bytes id3v1_tag()
{
    Bytes t{'T', 'A', 'G'};
    t.resize(128, 0);
    std::memcpy(t.data() + 3, "Old title", 9);
    return t;
}

Bytes read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file of a tag, the audio and a trailer; returns its path.
std::string make_file(const std::string& name, const Bytes& tag, const Bytes& audio,
                      const Bytes& trailer = {})
{
    Bytes all = tag;
    all.insert(all.end(), audio.begin(), audio.end());
    all.insert(all.end(), trailer.begin(), trailer.end());
    const std::string path = test_support::temp_path(name);
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(test_support::write_file(path, all));
    return path;
}

std::vector<FrameEntry> entries_of(const std::string& path)
{
    Id3v2Tag* tag = tag_to_edit(path.c_str());
    std::vector<FrameEntry> rows = entries_from_tag(tag);
    delete tag;
    return rows;
}

// The id3lib frame ids of the file's ID3v2 tag in order.
std::vector<ID3_FrameID> frame_ids(const std::string& path)
{
    ID3Tag* tag = ID3Tag_New();
    ID3Tag_LinkWithFlags(tag, path.c_str(), ID3TT_ID3V2);
    std::vector<ID3_FrameID> ids;
    for (size_t i = 0; i < ID3Tag_NumFrames(tag); ++i)
        ids.push_back(ID3Frame_GetID(ID3Tag_GetFrameNum(tag, i)));
    ID3Tag_Delete(tag);
    return ids;
}

Bytes audio_of(const std::string& path)
{
    uint64_t start = 0, end = 0;
    EXPECT_TRUE(audio_range(path.c_str(), &start, &end));
    const Bytes all = read_bytes(path);
    return Bytes(all.begin() + long(start), all.begin() + long(end));
}

}  // namespace

TEST(Genre, NamesByNumber)
{
    struct Case {
        const char* text;
        const char* name;
    };
    const Case cases[] = {
        {"(0)", "Blues"},     {"(255)", "Not Set"},
        {"(17)Rock", "Rock"}, {"17", "Hip-Hop"},
        {"(200)", "(200)"},   {"Rock", "Rock"},
        {"(17)", "Rock"},     {"", ""},
        {"(", "("},           {"(125)", "Dance Hall"},
        {"(254)", "Data"},    {"(99999999999)", "(99999999999)"},
    };
    for (const Case& c : cases) {
        char* name = genre_name(c.text);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.name) << c.text;
        std::free(name);
    }
}

TEST(Genre, TableHoldsEveryNumberOnceInOrderOfName)
{
    std::vector<int> seen(256, 0);
    for (int i = 0; i < GENRE_COUNT; ++i) {
        ++seen[genre_table[i].number];
        if (i > 0) {
            EXPECT_LT(std::strcmp(genre_table[i - 1].name, genre_table[i].name), 0);
        }
    }
    for (int n = 0; n < 256; ++n) EXPECT_EQ(seen[n], (n <= 125 || n >= 254) ? 1 : 0) << n;
}

TEST(TagText, ListedRowsOfEveryKindAndEncoding)
{
    const std::wstring japanese = L"\x65e5\x672c\x8a9e";  // 日本語
    Bytes comment{1, 'e', 'n', 'g', 0xFF, 0xFE, 0, 0, 0xFF, 0xFE, 'H', 0, 'i', 0};
    Bytes user_url{0};
    append(&user_url, std::string("home\0http://example.org/", 24));
    const std::string path =
        make_file("kinds.aac",
                  tag_of({frame("TIT2", latin1_text("Song")), frame("APIC", picture_body()),
                          frame("COMM", comment), frame("TCON", latin1_text("(17)")),
                          frame("TPE1", utf16_text(japanese)),
                          frame("WOAR", Bytes{'h', 't', 't', 'p'}), frame("WXXX", user_url)}),
                  audio_bytes());
    const std::vector<FrameEntry> rows = entries_of(path);
    ASSERT_EQ(rows.size(), 6u);
    struct Row {
        int id;
        std::wstring label, data;
        bool unicode;
    };
    const Row expected[] = {
        {36, L"Title", L"Song", false},
        {3, L"", L"Hi", true},
        {27, L"Genre", L"Rock", false},
        {48, L"Lead performer(s)", japanese, true},
        {69, L"Official artist webpage", L"http", false},
        {74, L"home", L"http://example.org/", false},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].frame_id, expected[i].id) << i;
        EXPECT_EQ(rows[i].label, expected[i].label) << i;
        EXPECT_EQ(rows[i].data, expected[i].data) << i;
        EXPECT_EQ(rows[i].unicode, expected[i].unicode) << i;
    }
    // Titles get 8-bit text in the ANSI code page.
    char title[TITLE_MAX_BYTES];
    format_title(path.c_str(), title, "%1|%2|%5|%6");
    EXPECT_EQ(std::string(title), ansi_from_wide(japanese) + "|Song|Hi|Rock");
    DeleteFileA(path.c_str());
}

TEST(TagText, ShiftJisBytesInIso88591FieldsStayAsStored)
{
    // 日本 in code page 932, stored as ISO-8859-1 by an older tagger.
    const std::string sjis = "\x93\xfa\x96\x7b";
    const std::string path =
        make_file("sjis.aac", tag_of({frame("TIT2", latin1_text(sjis))}), audio_bytes());
    char title[TITLE_MAX_BYTES];
    format_title(path.c_str(), title, "%2");
    EXPECT_EQ(std::string(title), sjis);
    DeleteFileA(path.c_str());
}

TEST(TagFile, SavesKeepTheAudioBytesAndTheUnlistedFrames)
{
    const Bytes audio = audio_bytes();
    const Bytes old_tag = tag_of({frame("TIT2", latin1_text("Song")), frame("APIC", picture_body()),
                                  frame("PCNT", Bytes{0, 0, 0, 9})});
    struct Case {
        const char* name;
        std::vector<FrameEntry> rows;
        bool keep;
    };
    const std::wstring long_text(3000, L'x');
    const Case cases[] = {
        {"grow",
         {{36, L"Title", long_text.substr(0, FRAME_TEXT_CHARS), false},
          {3, L"Mood", L"calm", false},
          {48, L"Lead performer(s)", L"Artist", false}},
         true},
        {"shrink", {{36, L"Title", L"S", false}}, true},
        {"only_unlisted", {}, true},
        {"removed", {{36, L"Title", L"Song", false}}, false},
    };
    for (const Case& c : cases) {
        const std::string path =
            make_file(std::string("save_") + c.name + ".aac", old_tag, audio, id3v1_tag());
        ASSERT_TRUE(rewrite_tags(path.c_str(), c.rows, c.keep)) << c.name;
        EXPECT_EQ(audio_of(path), audio) << c.name;
        const Bytes all = read_bytes(path);
        // No ID3v1 tag is left behind the audio.
        EXPECT_NE(std::string(all.end() - 128, all.end() - 125), "TAG") << c.name;
        std::vector<ID3_FrameID> expected;
        if (c.keep) {
            for (const FrameEntry& e : c.rows) expected.push_back(library_frame(e.frame_id));
            expected.push_back(ID3FID_PICTURE);
            expected.push_back(ID3FID_PLAYCOUNTER);
        } else {
            EXPECT_EQ(all, audio) << c.name;
        }
        EXPECT_EQ(frame_ids(path), expected) << c.name;
        if (c.keep && !c.rows.empty()) {
            const std::vector<FrameEntry> back = entries_of(path);
            ASSERT_EQ(back.size(), c.rows.size()) << c.name;
            for (size_t i = 0; i < back.size(); ++i) {
                EXPECT_EQ(back[i].label, c.rows[i].label) << c.name;
                EXPECT_EQ(back[i].data, c.rows[i].data) << c.name;
            }
        }
        DeleteFileA(path.c_str());
    }
}

// New text goes into an ISO-8859-1 frame only when it is Latin-1 (stored as Latin-1,
// whatever the ANSI code page), else into a UTF-16 one.
TEST(TagFile, TextThatIsNotLatin1IsWrittenAsUtf16)
{
    const std::wstring japanese = L"\x65e5\x672c\x8a9e";
    const std::wstring latin = L"Caf\xe9";
    const std::string path = make_file("encoding.aac", Bytes{}, audio_bytes());
    ASSERT_TRUE(rewrite_tags(path.c_str(),
                             {{36, L"Title", latin, false},
                              {48, L"Lead performer(s)", L"\x0416", false},
                              {24, L"Album title", japanese, true}},
                             true));
    const Bytes all = read_bytes(path);
    // The encoding byte follows each frame's ten-byte header.
    auto encoding_of = [&](const char* id) {
        for (size_t i = 10; i + 11 < all.size(); ++i) {
            if (std::memcmp(all.data() + i, id, 4) == 0) return int(all[i + 10]);
        }
        return -1;
    };
    EXPECT_EQ(encoding_of("TIT2"), 0);
    // Cyrillic: in code page 932, not in Latin-1.
    EXPECT_EQ(encoding_of("TPE1"), 1);
    // Held as UTF-16 by the file: written so again.
    EXPECT_EQ(encoding_of("TALB"), 1);
    const std::vector<FrameEntry> back = entries_of(path);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].data, latin);
    EXPECT_EQ(back[1].data, L"\x0416");
    EXPECT_EQ(back[2].data, japanese);
    // The bytes: Latin-1, not the ANSI code page's form.
    const Bytes latin_bytes = {'C', 'a', 'f', 0xE9};
    EXPECT_NE(std::search(all.begin(), all.end(), latin_bytes.begin(), latin_bytes.end()),
              all.end());
    DeleteFileA(path.c_str());
}

TEST(TagFile, FilesThatCannotBeChangedAreLeftAsTheyWere)
{
    const Bytes tag = tag_of({frame("TIT2", latin1_text("Song"))});
    const std::vector<FrameEntry> rows = {{36, L"Title", L"New", false}};

    const std::string read_only = make_file("readonly.aac", tag, audio_bytes());
    const Bytes before = read_bytes(read_only);
    SetFileAttributesA(read_only.c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(rewrite_tags(read_only.c_str(), rows, true));
    EXPECT_FALSE(rewrite_tags(read_only.c_str(), rows, false));
    EXPECT_EQ(read_bytes(read_only), before);
    SetFileAttributesA(read_only.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(read_only.c_str());

    // Held open as a playback holds it: reading shared, deleting not.
    // In a folder of its own: the other tests' saves (running at the same time) leave
    // their temporary files only beside their own files.
    const std::string folder = test_support::temp_path("held");
    CreateDirectoryA(folder.c_str(), nullptr);
    const std::string held = folder + "\\held.aac";
    Bytes held_bytes = tag;
    const Bytes audio = audio_bytes();
    held_bytes.insert(held_bytes.end(), audio.begin(), audio.end());
    ASSERT_TRUE(test_support::write_file(held, held_bytes));
    HANDLE h = CreateFileA(held.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(rewrite_tags(held.c_str(), rows, true));
    CloseHandle(h);
    EXPECT_EQ(read_bytes(held), before);
    // No temporary file is left beside it.
    WIN32_FIND_DATAA found;
    int files = 0;
    HANDLE f =
        FindFirstFileA((held.substr(0, held.find_last_of('\\') + 1) + "osl*.tmp").c_str(), &found);
    if (f != INVALID_HANDLE_VALUE) {
        do {
            ++files;
        } while (FindNextFileA(f, &found));
        FindClose(f);
    }
    EXPECT_EQ(files, 0);
    DeleteFileA(held.c_str());
    RemoveDirectoryA(folder.c_str());

    EXPECT_FALSE(rewrite_tags("C:\\no\\such\\file.aac", rows, true));
}

namespace {

struct SaveCase {
    std::string name, outcome;
    size_t audio_start, audio_end;
    Bytes data;
};

// The save cases of the tag table (tools/fixtures/tag_cases.py, through the manifest).
std::vector<SaveCase> save_cases()
{
    std::string path = OSSEL_TAG_CASES;
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    std::ifstream in(path);
    std::vector<SaveCase> cases;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, hex;
        SaveCase c;
        fields >> kind >> c.name >> c.outcome >> c.audio_start >> c.audio_end >> hex;
        if (kind != "save") continue;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            c.data.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        cases.push_back(c);
    }
    return cases;
}

// The frames of the file's first tag as (ID, header and data bytes), in order.
std::vector<std::pair<std::string, Bytes>> raw_frames(const Bytes& file, size_t* tag_bytes)
{
    std::vector<std::pair<std::string, Bytes>> out;
    *tag_bytes = 0;
    Id3v2Tag t;
    if (file.size() < 10 || !id3v2_parse(file.data(), file.size(), &t)) return out;
    *tag_bytes = size_t(id3v2_tag_total_bytes(file.data()));
    for (const Id3v2Frame& f : t.frames) {
        const auto from = t.body.begin() + long(f.offset);
        out.emplace_back(f.id, Bytes(from, from + long(f.header_size + f.data_size)));
    }
    return out;
}

}  // namespace

TEST(TagFile, SaveCasesKeepTheAudioAndEveryUntouchedFrame)
{
    const std::vector<SaveCase> cases = save_cases();
    ASSERT_GE(cases.size(), 10u) << OSSEL_TAG_CASES;
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = make_file("case_" + c.name + ".aac", c.data, {});
        // The user changes the title (or adds one) and saves.
        std::vector<FrameEntry> rows = entries_of(path);
        bool edited = false;
        for (FrameEntry& e : rows) {
            if (e.frame_id == 36) {
                e.data = L"Edited \x65e5\x672c";
                e.edited = true;
                edited = true;
            }
        }
        if (!edited) rows.push_back({36, L"Title", L"Edited \x65e5\x672c", false});
        TagSaveError error = TagSaveError::none;
        const bool saved = rewrite_tags(path.c_str(), rows, true, &error);
        const Bytes after = read_bytes(path);
        if (c.outcome == "refused") {
            EXPECT_FALSE(saved);
            EXPECT_EQ(error, TagSaveError::tag_beyond_file);
            EXPECT_EQ(after, c.data);
            DeleteFileA(path.c_str());
            continue;
        }
        ASSERT_TRUE(saved);
        // The new file: the new first tag, then every byte from the old first tag's end
        // (later tags, the audio, what is no tag) as it was; only ID3v1 and Lyrics3 go.
        size_t old_tag = 0, new_tag = 0;
        const auto old_frames = raw_frames(c.data, &old_tag);
        const auto new_frames = raw_frames(after, &new_tag);
        const Bytes kept(c.data.begin() + long(old_tag), c.data.begin() + long(c.audio_end));
        ASSERT_EQ(after.size(), new_tag + kept.size());
        EXPECT_EQ(Bytes(after.begin() + long(new_tag), after.end()), kept);
        EXPECT_EQ(after[3], old_tag > 0 ? c.data[3] : 3) << "the tag keeps its version";
        // Every frame but the title, byte for byte; the title reads back as typed.
        std::vector<std::pair<std::string, Bytes>> untouched_old, untouched_new;
        for (const auto& f : old_frames)
            if (f.first != "TIT2") untouched_old.push_back(f);
        for (const auto& f : new_frames)
            if (f.first != "TIT2") untouched_new.push_back(f);
        std::sort(untouched_old.begin(), untouched_old.end());
        std::sort(untouched_new.begin(), untouched_new.end());
        EXPECT_EQ(untouched_new, untouched_old);
        bool title_found = false;
        for (const FrameEntry& e : entries_of(path)) {
            if (e.frame_id == 36) {
                EXPECT_EQ(e.data, L"Edited \x65e5\x672c");
                title_found = true;
            }
        }
        EXPECT_TRUE(title_found);
        DeleteFileA(path.c_str());
    }
}

TEST(TagFile, SaveKeepsTheAttributesAndTheCreationTime)
{
    const std::string path =
        make_file("attributes.aac", tag_of({frame("TIT2", latin1_text("Song"))}), audio_bytes());
    HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A creation time well in the past: 2001-01-01.
    SYSTEMTIME st{2001, 1, 1, 1, 12, 0, 0, 0};
    FILETIME created{};
    SystemTimeToFileTime(&st, &created);
    ASSERT_TRUE(SetFileTime(h, &created, nullptr, nullptr));
    CloseHandle(h);
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    WIN32_FILE_ATTRIBUTE_DATA before{};
    ASSERT_TRUE(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &before));
    ASSERT_NE(before.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN, 0u);

    ASSERT_TRUE(rewrite_tags(path.c_str(), {{36, L"Title", L"New", false}}, true));
    WIN32_FILE_ATTRIBUTE_DATA after{};
    ASSERT_TRUE(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &after));
    EXPECT_EQ(after.dwFileAttributes, before.dwFileAttributes);
    // Wine keeps no creation time of its own on a Linux file system (it reports the
    // inode's times and ignores the one set): the time is compared where the platform
    // kept the one set on the old file.
    if (CompareFileTime(&before.ftCreationTime, &created) == 0) {
        EXPECT_EQ(CompareFileTime(&after.ftCreationTime, &created), 0);
    }
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
}

TEST(TagFile, AnEditedCommentKeepsItsLanguageAndEncoding)
{
    Bytes comment{1, 'j', 'p', 'n', 0xFF, 0xFE, 0, 0, 0xFF, 0xFE, 'H', 0, 'i', 0};
    const std::string path =
        make_file("language.aac", tag_of({frame("COMM", comment)}), audio_bytes());
    std::vector<FrameEntry> rows = entries_of(path);
    ASSERT_EQ(rows.size(), 1u);
    rows[0].data = L"Bye";
    rows[0].edited = true;
    // A new comment gets a language too.
    rows.push_back({3, L"", L"New", false});
    ASSERT_TRUE(rewrite_tags(path.c_str(), rows, true));
    const Bytes all = read_bytes(path);
    Id3v2Tag t;
    ASSERT_TRUE(id3v2_parse(all.data(), all.size(), &t));
    ASSERT_EQ(t.frames.size(), 2u);
    Id3v2FrameTexts texts;
    ASSERT_TRUE(id3v2_frame_texts(t, t.frames[0], &texts));
    EXPECT_STREQ(texts.language, "jpn");
    EXPECT_EQ(texts.text.encoding, ID3V2_UTF16);
    EXPECT_EQ(texts.text.text, u"Bye");
    ASSERT_TRUE(id3v2_frame_texts(t, t.frames[1], &texts));
    EXPECT_STREQ(texts.language, "eng");
    EXPECT_EQ(texts.text.encoding, ID3V2_LATIN1);
    EXPECT_EQ(texts.text.bytes, "New");
    DeleteFileA(path.c_str());
}
