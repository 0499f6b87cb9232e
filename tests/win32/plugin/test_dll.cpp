// in_ossel.dll as a host loads it: the entry point returns the module record, and the
// exported tag functions work, ID3Tag_GetFrameNum among them.
#include <gtest/gtest.h>
#include <id3.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "plugin/module/module_abi.h"
#include "plugin/tags/id3_additions.h"
#include "test_support.h"

namespace {

// An export of the DLL as a function pointer of type F (null when it is missing).
template <class F>
F export_of(HMODULE dll, const char* name)
{
    // GetProcAddress returns a FARPROC. The step through void (*)() avoids GCC's
    // -Wcast-function-type warning, which accepts that type as a match for any function type.
    // Nothing checks F against the export, so F must have its real signature.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

}  // namespace

TEST(Id3Additions, GetFrameNumWalksTheTagsFrames)
{
    ID3Tag* tag = ID3Tag_New();
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(ID3Tag_GetFrameNum(tag, 0), nullptr);
    ID3Frame* title = ID3Frame_NewID(ID3FID_TITLE);
    ID3Frame* artist = ID3Frame_NewID(ID3FID_LEADARTIST);
    ASSERT_TRUE(ID3Tag_AttachFrame(tag, title));
    ASSERT_TRUE(ID3Tag_AttachFrame(tag, artist));
    // The order of attaching fixes the indices: title is 0, artist is 1, and 2 is one past the
    // end, which gives null and not a failure.
    EXPECT_EQ(ID3Tag_GetFrameNum(tag, 0), title);
    EXPECT_EQ(ID3Tag_GetFrameNum(tag, 1), artist);
    EXPECT_EQ(ID3Tag_GetFrameNum(tag, 2), nullptr);
    EXPECT_EQ(ID3Tag_GetFrameNum(nullptr, 0), nullptr);
    ID3Tag_SetCompression(tag, true);  // kept for compatibility: changes nothing
    EXPECT_EQ(ID3Tag_NumFrames(tag), 2u);
    // The frames are not deleted on their own: in id3lib a tag owns the frames attached to it, so
    // a second delete would free them twice.
    ID3Tag_Delete(tag);
}

TEST(PluginDll, EntryPointAndTagExportsWork)
{
    HMODULE dll = LoadLibraryA(test_support::plugin_dll_path().c_str());
    ASSERT_NE(dll, nullptr) << test_support::plugin_dll_path();
    auto get_module = export_of<GetInputModuleFunction>(dll, "winampGetInModule2");
    ASSERT_NE(get_module, nullptr);
    InputModule* m = get_module();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->interface_version, 0x100);
    EXPECT_STREQ(m->description, "Tellmar AAC Player + Ferrant v.3");
    EXPECT_EQ(m->seekable, 1);
    // A writable array, since C++ does not convert a string literal to a plain char*.
    char name[] = "C:\\music\\a.aac";
    EXPECT_EQ(m->claims_file(name), 1);

    using TagNew = ID3Tag* (*)();
    using TagDelete = void (*)(ID3Tag*);
    using TagNumFrames = size_t (*)(const ID3Tag*);
    using FrameNewId = ID3Frame* (*)(ID3_FrameID);
    using TagAttach = bool (*)(ID3Tag*, ID3Frame*);
    using TagFrameNum = ID3Frame* (*)(const ID3Tag*, size_t);
    auto tag_new = export_of<TagNew>(dll, "ID3Tag_New");
    auto tag_delete = export_of<TagDelete>(dll, "ID3Tag_Delete");
    auto tag_frames = export_of<TagNumFrames>(dll, "ID3Tag_NumFrames");
    auto frame_new = export_of<FrameNewId>(dll, "ID3Frame_NewID");
    auto tag_attach = export_of<TagAttach>(dll, "ID3Tag_AttachFrame");
    auto frame_num = export_of<TagFrameNum>(dll, "ID3Tag_GetFrameNum");
    // A missing export comes back as null, and a call through it would crash the whole test
    // program, so all six are checked before the first call.
    ASSERT_TRUE(tag_new && tag_delete && tag_frames && frame_new && tag_attach && frame_num);
    // From here on the tag and its frame are made, joined and deleted through the DLL's own
    // exports, so memory is released by the module that allocated it.
    ID3Tag* tag = tag_new();
    ASSERT_NE(tag, nullptr);
    ID3Frame* frame = frame_new(ID3FID_TITLE);
    ASSERT_TRUE(tag_attach(tag, frame));
    EXPECT_EQ(tag_frames(tag), 1u);
    EXPECT_EQ(frame_num(tag, 0), frame);
    tag_delete(tag);
    // The function pointers point into the DLL, so it is unloaded only after the last call through
    // them.
    FreeLibrary(dll);
}
