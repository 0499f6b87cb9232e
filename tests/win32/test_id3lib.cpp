// id3lib as the win32 build links it: a title written through its C interface into a
// file comes back intact, with or without compression (which goes through zlib), and the
// data behind the tag is kept.
#include <gtest/gtest.h>
#include <id3.h>
#include <process.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct TitleCase {
    const char* name;
    bool compressed;
    std::string title;
};

using TagPtr = std::unique_ptr<ID3Tag, decltype(&ID3Tag_Delete)>;

void PrintTo(const TitleCase& c, std::ostream* os)
{
    *os << c.name;
}

class Id3libTitle : public ::testing::TestWithParam<TitleCase> {
protected:
    void SetUp() override
    {
        // Named after the process too: two runs of the test at once use different files.
        path_ = std::filesystem::temp_directory_path() /
                ("ossel_id3lib_" + std::to_string(_getpid()) + "_" + GetParam().name + ".aac");
        // Stand-in for the audio behind the tag.
        for (std::size_t i = 0; i < payload_.size(); ++i) {
            payload_[i] = static_cast<char>(i * 7 + 3);
        }
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(payload_.data(), static_cast<std::streamsize>(payload_.size()));
        ASSERT_TRUE(out.good());
    }

    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

    std::vector<char> read_file() const
    {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::filesystem::path path_;
    std::array<char, 1000> payload_{};
};

TEST_P(Id3libTitle, WritesAndReadsBackTheTitle)
{
    const TitleCase& c = GetParam();
    const std::string file = path_.string();

    {
        TagPtr tag(ID3Tag_New(), &ID3Tag_Delete);
        ASSERT_NE(tag, nullptr);
        ID3Frame* frame = ID3Frame_NewID(ID3FID_TITLE);
        ASSERT_NE(frame, nullptr);
        ID3Frame_SetCompression(frame, c.compressed);
        ID3Field* text = ID3Frame_GetField(frame, ID3FN_TEXT);
        ASSERT_NE(text, nullptr);
        ID3Field_SetASCII(text, c.title.c_str());
        ASSERT_TRUE(ID3Tag_AttachFrame(tag.get(), frame));    // the tag owns the frame now
        EXPECT_EQ(ID3Tag_Link(tag.get(), file.c_str()), 0u);  // no tag in the file yet
        EXPECT_EQ(ID3Tag_UpdateByTagType(tag.get(), ID3TT_ID3V2), ID3E_NoError);
    }

    const std::vector<char> bytes = read_file();
    ASSERT_GT(bytes.size(), payload_.size() + 10);
    EXPECT_EQ(std::string(bytes.data(), 3), "ID3");
    const std::size_t tag_size = bytes.size() - payload_.size();
    EXPECT_TRUE(std::equal(payload_.begin(), payload_.end(),
                           bytes.begin() + static_cast<std::ptrdiff_t>(tag_size)));
    // Stored compressed, the title does not appear in the file as such.
    const bool title_in_file =
        std::search(bytes.begin(), bytes.end(), c.title.begin(), c.title.end()) != bytes.end();
    EXPECT_EQ(title_in_file, !c.compressed);

    TagPtr read(ID3Tag_New(), &ID3Tag_Delete);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(ID3Tag_Link(read.get(), file.c_str()), tag_size);
    EXPECT_TRUE(ID3Tag_HasTagType(read.get(), ID3TT_ID3V2));
    const ID3Frame* found = ID3Tag_FindFrameWithID(read.get(), ID3FID_TITLE);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(ID3Frame_GetCompression(found), c.compressed);
    std::vector<char> title(c.title.size() + 16);
    const std::size_t length =
        ID3Field_GetASCII(ID3Frame_GetField(found, ID3FN_TEXT), title.data(), title.size());
    EXPECT_EQ(std::string(title.data(), length), c.title);
}

// The compressed title is long and repetitive so that compression pays off and the frame
// is really stored compressed.
INSTANTIATE_TEST_SUITE_P(
    Frames, Id3libTitle,
    ::testing::Values(TitleCase{"plain", false, "Ossel test tone"},
                      TitleCase{"compressed", true, std::string(300, 'a') + " tail"}),
    [](const ::testing::TestParamInfo<TitleCase>& p) { return std::string(p.param.name); });

}  // namespace
