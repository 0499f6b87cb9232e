// The dialog templates 101 to 105 as the built DLL holds them: captions, sizes, font,
// and every control's number, kind and text.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "plugin/tags/tag_text.h"
#include "plugin/ui/dialog_support.h"  // windows.h and commctrl.h
#include "test_support.h"

namespace {

// Parses the dialog templates out of the plugin DLL and checks them against a table written by
// hand. load_dialog finds one template resource and steps a TemplateReader through it field by
// field; kind_of turns each control's class and style into a short name. The result is a Dialog
// that owns copies of its strings. Both tests load the DLL as data and go through
// expected_dialogs(): the first compares content, the second uses only the dialog numbers and
// measures distances between the controls read. A read past the end marks the reader as failed,
// and load_dialog reports that once, at its end.
struct Control {
    int id;
    std::string kind;
    std::string text;                  // UTF-8
    int x = 0, y = 0, cx = 0, cy = 0;  // dialog units
};

struct Dialog {
    std::string caption;
    int cx = 0, cy = 0;
    int font_points = 0;
    std::string font;
    std::vector<Control> controls;
};

// Reads DLGTEMPLATEEX data.
class TemplateReader {
public:
    // Keeps pointers into the caller's bytes without copying them, so the data must outlive the
    // reader. begin_ must be the template's first byte, because align() measures from it.
    TemplateReader(const uint8_t* data, size_t size) : p_(data), begin_(data), end_(data + size) {}
    bool ok() const { return ok_; }
    // Returns 0 and leaves the position alone when fewer than two bytes remain. Callers can
    // therefore read several fields in a row and check ok() afterwards.
    uint16_t word()
    {
        if (p_ + 2 > end_) return fail();
        uint16_t v;
        // Copied rather than read through a cast pointer, so p_ needs no particular alignment.
        std::memcpy(&v, p_, 2);
        p_ += 2;
        return v;
    }
    uint32_t dword() { return uint32_t(word()) | (uint32_t(word()) << 16); }
    // A text or an ordinal: "#N" for ordinals.
    std::string text_or_ordinal()
    {
        // The first word selects the form: 0 is an empty text, 0xFFFF announces an ordinal in the
        // next word, and anything else is already the first character. The words FFFF 0080 give
        // "#128".
        const uint16_t first = word();
        if (first == 0) return "";
        if (first == 0xFFFF) return std::string("#").append(std::to_string(word()));
        std::vector<wchar_t> w{wchar_t(first)};
        // Ends at the terminating zero or at the end of the data, where word() returns 0 and
        // clears ok_.
        for (uint16_t c = word(); ok_ && c != 0; c = word()) w.push_back(wchar_t(c));
        return utf8_from_wide(std::wstring(w.begin(), w.end()));
    }
    // A skip past the end stops at end_ and marks the reader as failed.
    void skip(size_t n) { p_ = p_ + n <= end_ ? p_ + n : (fail(), end_); }
    void align()
    {
        // The padding counts from the template's start, not from the memory address. Offset 30
        // skips 2 bytes; offset 32 skips none, because the outer % 4 turns 4 into 0.
        const size_t offset = size_t(p_ - begin_);
        skip((4 - offset % 4) % 4);
    }

private:
    // Returns 0 so that word() can pass it straight on. Nothing sets ok_ back to true, so one
    // failed read spoils the whole parse.
    uint16_t fail()
    {
        ok_ = false;
        return 0;
    }
    const uint8_t* p_;
    const uint8_t* begin_;
    const uint8_t* end_;
    bool ok_ = true;
};

// The ordinals are the predefined window classes: 128 button, 129 edit, 130 static, 133 combo box.
// A class not handled here comes back as its own name, so it shows up in a failed comparison.
std::string kind_of(const std::string& cls, uint32_t style)
{
    if (cls == "#128") {
        // The button type is a number in the low bits, not a set of flags, so it has to be masked
        // and compared as a whole. Types not listed count as "button".
        switch (style & BS_TYPEMASK) {
            case BS_AUTOCHECKBOX:
                return "checkbox";
            case BS_AUTORADIOBUTTON:
                return "radio";
            case BS_GROUPBOX:
                return "group";
            case BS_DEFPUSHBUTTON:
                return "default_button";
            default:
                return "button";
        }
    }
    // ES_NUMBER is tested first, so an edit with both styles is a "number_edit".
    if (cls == "#129")
        return (style & ES_NUMBER)      ? "number_edit"
               : (style & ES_MULTILINE) ? "multiline_edit"
                                        : "edit";
    if (cls == "#130") return "static";
    if (cls == "#133") return (style & 3) == CBS_DROPDOWNLIST ? "dropdown_list" : "combobox";
    // Window class names ignore case, so a template may spell them either way.
    if (_stricmp(cls.c_str(), "SysListView32") == 0)
        return (style & LVS_TYPEMASK) == LVS_REPORT ? "report_list" : "list";
    if (_stricmp(cls.c_str(), "msctls_trackbar32") == 0)
        return (style & TBS_AUTOTICKS) ? "ticked_trackbar" : "trackbar";
    return cls;
}

// Returns false when the resource is absent, is not an extended template or ends too early. *out
// may be partly filled by then, and controls are appended, so pass a fresh Dialog.
bool load_dialog(HMODULE dll, int number, Dialog* out)
{
    HRSRC r = FindResourceA(dll, MAKEINTRESOURCEA(number), MAKEINTRESOURCEA(5));  // RT_DIALOG
    if (r == nullptr) return false;
    HGLOBAL g = LoadResource(dll, r);
    const auto* data = static_cast<const uint8_t*>(LockResource(g));
    TemplateReader in(data, SizeofResource(dll, r));
    if (in.word() != 1 || in.word() != 0xFFFF) return false;  // DLGTEMPLATEEX
    in.dword();                                               // help id
    in.dword();                                               // extended style
    const uint32_t style = in.dword();
    const int count = in.word();
    // The dialog's x and y are not kept, but must be read to reach the size.
    in.word();
    in.word();
    out->cx = int16_t(in.word());
    out->cy = int16_t(in.word());
    in.text_or_ordinal();  // menu
    in.text_or_ordinal();  // class
    out->caption = in.text_or_ordinal();
    // The font fields exist only with this style. Reading them without it would consume the first
    // control's bytes.
    if (style & DS_SETFONT) {
        out->font_points = in.word();
        in.word();
        // Two single bytes, italic and character set, after the weight word.
        in.skip(2);
        out->font = in.text_or_ordinal();
    }
    for (int i = 0; i < count && in.ok(); ++i) {
        // Each control record starts on a 4-byte boundary, while the texts before it can end on
        // any even offset.
        in.align();
        in.dword();  // help id
        in.dword();  // extended style
        const uint32_t item_style = in.dword();
        const int x = int16_t(in.word());
        const int y = int16_t(in.word());
        const int cx = int16_t(in.word());
        const int cy = int16_t(in.word());
        // An unnumbered control stores 0xFFFFFFFF, which becomes the -1 used in the expected
        // table.
        const int id = int(in.dword());
        const std::string cls = in.text_or_ordinal();
        const std::string text = in.text_or_ordinal();
        // The word read here is the byte count of the creation data that follows; 0 skips nothing.
        in.skip(in.word());
        out->controls.push_back({id, kind_of(cls, item_style), text, x, y, cx, cy});
    }
    // A control cut off by the end of the data has already been added, so this result decides
    // whether *out counts.
    return in.ok();
}

// The rows give only id, kind and text. Positions and sizes of the controls stay 0 and must not be
// compared.
struct Expected {
    int number;
    const char* caption;
    int cx, cy;
    std::vector<Control> controls;  // in template order; id -1 for unnumbered ones
};

// Built on the first call and shared by both tests. Texts are compared byte for byte with the
// reader's UTF-8, so the literals must compile to UTF-8 too.
const std::vector<Expected>& expected_dialogs()
{
    static const std::vector<Expected> dialogs = {
        {101,
         "Braskデコーダ設定",
         231,
         175,
         {{-1, "group", "タイトル書式(&F)"},
          {1046, "edit", ""},
          {-1, "static", "%0 トラック"},
          {-1, "static", "%1 アーティスト"},
          {-1, "static", "%2 タイトル"},
          {-1, "static", "%3 アルバム"},
          {-1, "static", "%4 作成日"},
          {-1, "static", "%5 コメント"},
          {-1, "static", "%6 ジャンル"},
          {-1, "static", "%7 ファイル名"},
          {-1, "group", "スレッド優先度(&P)"},
          {1007, "ticked_trackbar", ""},
          {1034, "static", ""},
          {-1, "group", "量子化ビット数"},
          {1057, "radio", "&16ビット"},
          {1058, "radio", "&24ビット"},
          {1059, "radio", "&32ビット"},
          {-1, "group", "バッファサイズ"},
          {-1, "static", "ファイル再生時(&L): "},
          {1035, "number_edit", ""},
          {-1, "static", "&HTTP再生時:"},
          {1036, "number_edit", ""},
          {1004, "checkbox", "可変ビットレートの表示をする(&V)"},
          {1037, "checkbox", "ファイル全体をメモリに読み込む(&B)"},
          {1038, "default_button", "OK"},
          {1039, "button", "キャンセル"}}},
        {102,
         "ファイルの情報",
         401,
         237,
         {{-1, "group", "AACファイル情報"},
          {-1, "static", "MPEG バージョン:"},
          {1030, "static", "-"},
          {-1, "static", "ヘッダタイプ:"},
          {1025, "static", "-"},
          {-1, "static", "プロファイル:"},
          {1026, "static", "-"},
          {-1, "static", "ビットレート:"},
          {1027, "static", "-"},
          {-1, "static", "サンプリング周波数:"},
          {1028, "static", "-"},
          {-1, "static", "チャネル数:"},
          {1029, "static", "-"},
          {-1, "group", "ID3v2"},
          {1020, "checkbox", "ID3v2 タグ"},
          {1032, "report_list", ""},
          {1045, "button", "標準フレームを追加(&S)"},
          {1044, "button", "フレームを追加(&F)"},
          {1043, "button", "フレームを編集(&E)"},
          {1042, "button", "フレームを削除(&D)"},
          {1021, "default_button", "閉じる(&C)"}}},
        {103,
         "テキストフレームの編集",
         210,
         63,
         {{-1, "static", "フレーム説明"},
          {1041, "edit", ""},
          {-1, "static", "フレームデータ"},
          {1040, "edit", ""},
          {1, "default_button", "OK"},
          {2, "button", "キャンセル"}}},
        {104,
         "ダイアログ",
         213,
         84,
         {{-1, "static", "フレームタイプ"},
          {1040, "dropdown_list", ""},
          {-1, "static", "フレーム説明"},
          {1041, "edit", ""},
          {-1, "static", "フレームデータ"},
          {1042, "edit", ""},
          {1, "default_button", "OK"},
          {2, "button", "キャンセル"}}},
        {105,
         "標準フレームの追加",
         243,
         245,
         {{-1, "group", "標準フレーム"},
          {-1, "static", "トラック"},
          {1045, "edit", ""},
          {-1, "static", "タイトル"},
          {1046, "edit", ""},
          {-1, "static", "アーティスト"},
          {1047, "edit", ""},
          {-1, "static", "アルバム"},
          {1048, "edit", ""},
          {-1, "static", "作成日"},
          {1049, "edit", ""},
          {-1, "static", "ジャンル"},
          {1056, "edit", ""},
          {-1, "static", "コメント"},
          {1050, "multiline_edit", ""},
          {-1, "static", "作曲家"},
          {1051, "edit", ""},
          {-1, "static", "原曲アーティスト"},
          {1052, "edit", ""},
          {-1, "static", "Copyright"},
          {1053, "edit", ""},
          {-1, "static", "URL"},
          {1054, "edit", ""},
          {-1, "static", "エンコーダ"},
          {1055, "edit", ""},
          {1, "default_button", "OK"},
          {2, "button", "キャンセル"}}},
    };
    return dialogs;
}

}  // namespace

TEST(DialogResources, TemplatesInTheDll)
{
    // Mapping the DLL as a data file runs none of its code, and the handle serves for resource
    // lookups only.
    HMODULE dll =
        LoadLibraryExA(test_support::plugin_dll_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(dll, nullptr) << test_support::plugin_dll_path();
    for (const Expected& e : expected_dialogs()) {
        SCOPED_TRACE(std::string("dialog ").append(std::to_string(e.number)));
        Dialog d;
        ASSERT_TRUE(load_dialog(dll, e.number, &d));
        EXPECT_EQ(d.caption, e.caption);
        EXPECT_EQ(d.cx, e.cx);
        EXPECT_EQ(d.cy, e.cy);
        EXPECT_EQ(d.font, "MS UI Gothic");
        EXPECT_EQ(d.font_points, 9);
        // Must stop the test on a mismatch, since the loop below indexes both lists with one
        // counter.
        ASSERT_EQ(d.controls.size(), e.controls.size());
        for (size_t i = 0; i < d.controls.size(); ++i) {
            EXPECT_EQ(d.controls[i].id, e.controls[i].id) << i;
            EXPECT_EQ(d.controls[i].kind, e.controls[i].kind) << i << " " << e.controls[i].text;
            EXPECT_EQ(d.controls[i].text, e.controls[i].text) << i;
        }
    }
    FreeLibrary(dll);
}

// Buttons keep a margin to the dialog's edges, and a label ends a little before the edit
// or list on its right.
TEST(DialogResources, ButtonsAndLabelsKeepTheirDistance)
{
    // Dialog units a button keeps from the right and bottom edges, and a label from the
    // control it names.
    constexpr int EDGE_MARGIN = 6;
    constexpr int LABEL_GAP = 3;
    HMODULE dll =
        LoadLibraryExA(test_support::plugin_dll_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(dll, nullptr) << test_support::plugin_dll_path();
    for (const Expected& e : expected_dialogs()) {
        SCOPED_TRACE(std::string("dialog ").append(std::to_string(e.number)));
        Dialog d;
        ASSERT_TRUE(load_dialog(dll, e.number, &d));
        for (const Control& c : d.controls) {
            if (c.kind == "button" || c.kind == "default_button") {
                // In a dialog 231 units wide, a button ending at 225 leaves 6 and passes; one
                // ending at 226 fails.
                EXPECT_GE(d.cx - (c.x + c.cx), EDGE_MARGIN) << c.text;
                EXPECT_GE(d.cy - (c.y + c.cy), EDGE_MARGIN) << c.text;
            }
            if (c.kind != "static") continue;
            for (const Control& o : d.controls) {
                // The search for "edit" also matches "number_edit" and "multiline_edit".
                const bool input = o.kind.find("edit") != std::string::npos ||
                                   o.kind == "dropdown_list" || o.kind == "combobox" ||
                                   o.kind == "report_list";
                // True when the vertical extents overlap; merely touching is not enough. A label
                // at y 10 with height 8 does not share a row with an edit at y 18.
                const bool same_row = o.y < c.y + c.cy && c.y < o.y + o.cy;
                // Compares left edges, so an input that the label runs into is still checked: its
                // gap is negative and fails.
                if (input && same_row && o.x > c.x) {
                    EXPECT_GE(o.x - (c.x + c.cx), LABEL_GAP) << c.text;
                }
            }
        }
    }
    FreeLibrary(dll);
}
