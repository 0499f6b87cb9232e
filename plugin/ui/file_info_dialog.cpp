
/*
 * Shows one file's stream data and its tag frames in a modal dialog and writes the edited frames
 * back. show_file_info stores the name, and on WM_INITDIALOG the file is scanned and its tag
 * turned into rows. Each row's lParam owns a heap FrameEntry: the list asks for its text through
 * LVN_GETDISPINFOW, and LVN_DELETEITEM frees it. Edits mark tag_changed, and close_dialog asks
 * before save_tag hands copies of the rows to rewrite_tags. The file name, the change mark and the
 * unlisted count are file-level state, so the code serves one dialog at a time.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "plugin/input/input_stream.h"
#include "plugin/module/messages.h"
#include "plugin/scanner/scanner.h"
#include "plugin/settings/settings.h"
#include "plugin/tags/tag_file.h"
#include "plugin/tags/tag_text.h"
#include "plugin/ui/dialog_support.h"
#include "plugin/ui/file_info.h"
#include "resources/resource.h"

namespace {

// The label column's width, in pixels: wide enough for the longest label of the rows
// (plus the list's own margins), between a quarter and a half of the list's width; the
// data column takes the rest, so that the list needs no horizontal scroll bar.
constexpr int LABEL_COLUMN_MARGIN = 16;

char dialog_file[MAX_PATH + 1] = "";
// 1 once a row was deleted, an editor reported a change or the tag box was clicked; back to 0 when
// the dialog opens and after a successful save. close_dialog asks about saving only at 1.
int tag_changed = 0;
// Frames of the file's tag the list does not show (pictures and others).
size_t unlisted_frames = 0;

const char* const HEADER_TYPES[3] = {"RAW", "ADIF", "ADTS"};
const char* const PROFILES[4] = {"Main", "Low Complexity", "SSR (未サポート)", "Main LTP"};

void insert_column(HWND list, int index, const char* utf8, int width)
{
    std::wstring text = wide_from_utf8(utf8);
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    column.pszText = text.data();
    column.cx = width;
    column.iSubItem = index;
    SendMessageW(list, LVM_INSERTCOLUMNW, WPARAM(index), LPARAM(&column));
}

void show_stream_data(HWND dialog)
{
    AacFileInfo info{};
    StreamFailure failure;
    if (scan_aac_file(dialog_file, &info, nullptr, nullptr, stream_options(settings), &failure) !=
        0) {
        info = AacFileInfo{};
        show_stream_failure(failure);
    }
    char text[32];
    set_item_utf8(dialog, IDC_MPEG_VERSION, info.mpeg_version == 2 ? "MPEG-2" : "MPEG-4");
    // The unsigned comparison also catches a negative header type: -1 becomes a huge number and
    // falls back to entry 0.
    set_item_utf8(dialog, IDC_HEADER_TYPE,
                  HEADER_TYPES[unsigned(info.header_type) < 3 ? info.header_type : 0]);
    const char* he_profile = scanner_he_profile_name(info);
    set_item_utf8(dialog, IDC_PROFILE,
                  he_profile != nullptr ? he_profile : PROFILES[info.object_type & 3]);
    std::snprintf(text, sizeof text, "%d bps", info.bitrate);
    set_item_utf8(dialog, IDC_BITRATE, text);
    std::snprintf(text, sizeof text, "%d Hz", info.sample_rate);
    set_item_utf8(dialog, IDC_SAMPLE_RATE, text);
    std::snprintf(text, sizeof text, "%d ch", info.channels);
    set_item_utf8(dialog, IDC_CHANNELS, text);
}

int row_count(HWND list)
{
    return int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
}

// Null when the list has no such row. The row keeps owning the entry, so the pointer is good only
// until the row is deleted.
FrameEntry* entry_of_row(HWND list, int index)
{
    LVITEMW item{};
    item.mask = LVIF_PARAM;
    item.iItem = index;
    if (!SendMessageW(list, LVM_GETITEMW, 0, LPARAM(&item))) return nullptr;
    return reinterpret_cast<FrameEntry*>(item.lParam);
}

// The list's display callback: column 0 the label, column 1 the data, cut to the room
// the list offers.
void supply_row_text(NMLVDISPINFOW* info)
{
    if ((info->item.mask & LVIF_TEXT) == 0 || info->item.pszText == nullptr ||
        info->item.cchTextMax <= 0)
        return;
    const auto* entry = reinterpret_cast<const FrameEntry*>(info->item.lParam);
    const std::wstring* text = nullptr;
    if (entry != nullptr) text = info->item.iSubItem == 0 ? &entry->label : &entry->data;
    const size_t room = size_t(info->item.cchTextMax) - 1;
    size_t n = 0;
    // Line breaks (a comment's CR LF) are shown as one space each: the list draws one line.
    for (size_t i = 0; text != nullptr && i < text->size() && n < room; ++i) {
        const wchar_t c = (*text)[i];
        // The CR of a pair is dropped and its LF becomes the space, so a CR LF between two words
        // shows as one space; a CR or LF standing alone becomes a space itself.
        if (c == L'\r' && i + 1 < text->size() && (*text)[i + 1] == L'\n') continue;
        info->item.pszText[n++] = c == L'\r' || c == L'\n' ? L' ' : c;
    }
    info->item.pszText[n] = L'\0';
}

// Sizes the two columns to the list's width (see LABEL_COLUMN_MARGIN).
void size_columns(HWND list)
{
    RECT client{};
    GetClientRect(list, &client);
    // Room for a vertical scroll bar, which a long list shows.
    const int width = int(client.right - client.left) - GetSystemMetrics(SM_CXVSCROLL);
    int label = 0;
    for (int i = 0, n = row_count(list); i < n; ++i) {
        const FrameEntry* e = entry_of_row(list, i);
        if (e == nullptr) continue;
        const int w = int(SendMessageW(list, LVM_GETSTRINGWIDTHW, 0, LPARAM(e->label.c_str())));
        if (w > label) label = w;
    }
    label += LABEL_COLUMN_MARGIN;
    // With width 400, a widest label of 60 makes 76 and is raised to 100, leaving 300 for the
    // data; one of 300 makes 316 and is cut to 200.
    if (label < width / 4) label = width / 4;
    if (label > width / 2) label = width / 2;
    SendMessageW(list, LVM_SETCOLUMNWIDTH, 0, label);
    SendMessageW(list, LVM_SETCOLUMNWIDTH, 1, width - label > 0 ? width - label : 0);
}

// An index past the end selects the last row: after the last of five rows goes, index 4 becomes 3.
// index must not be negative, since LVM_SETITEMSTATE takes -1 as every row.
void select_row(HWND list, int index)
{
    const int n = row_count(list);
    if (n == 0) return;
    if (index >= n) index = n - 1;
    LVITEMW item{};
    item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    item.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(list, LVM_SETITEMSTATE, WPARAM(index), LPARAM(&item));
    SendMessageW(list, LVM_ENSUREVISIBLE, WPARAM(index), FALSE);
}

// The save question, with the frames the list does not show when a save would remove
// them (the tag box cleared).
std::string save_question(HWND dialog)
{
    std::string text = TEXT_SAVE_QUESTION;
    const bool keep = IsDlgButtonChecked(dialog, IDC_TAG_CHECK) == BST_CHECKED;
    if (!keep && unlisted_frames > 0) {
        char more[160];
        std::snprintf(more, sizeof more, TEXT_SAVE_REMOVES_UNLISTED, unsigned(unlisted_frames));
        text += more;
    }
    return text;
}

// Closes the dialog, saving first when the user says so; a failed save keeps it open
// with its edits.
void close_dialog(HWND dialog)
{
    if (tag_changed == 1 && show_message(dialog, save_question(dialog).c_str(), CAPTION_SAVE,
                                         MB_YESNO | MB_ICONQUESTION) == IDYES) {
        if (!save_tag(dialog, GetDlgItem(dialog, IDC_FRAME_LIST))) return;
    }
    EndDialog(dialog, 0);
}

void delete_row(HWND dialog, HWND list)
{
    int index = -1;
    // The index is read before the deletion, because afterwards it names the row that moved up,
    // which is the one to select next.
    selected_frame(list, &index);
    const int deleted = delete_selected_frame(list);
    // The tag box stays while the tag keeps frames the list does not show.
    if (row_count(list) == 0 && unlisted_frames == 0)
        set_tag_checkbox(GetDlgItem(dialog, IDC_TAG_CHECK), false, false);
    if (deleted) select_row(list, index);
    // Set from 0 only: a Delete with no row selected returns 0 and must not clear an earlier
    // change.
    if (tag_changed == 0) tag_changed = deleted;
}

// After an editor: a change checks the tag box and marks the dialog changed.
void editor_done(HWND dialog, int changed)
{
    if (changed == 0) return;
    set_tag_checkbox(GetDlgItem(dialog, IDC_TAG_CHECK), true, true);
    // A new row's label may be longer than the others.
    size_columns(GetDlgItem(dialog, IDC_FRAME_LIST));
    if (tag_changed == 0) tag_changed = changed;
}

INT_PTR CALLBACK file_info_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam)
{
    HWND list = GetDlgItem(dialog, IDC_FRAME_LIST);
    switch (message) {
        case WM_INITDIALOG: {
            SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT,
                         LVS_EX_FULLROWSELECT);
            insert_column(list, 0, "フレーム", 0);
            insert_column(list, 1, "データ", 0);
            show_stream_data(dialog);
            // Sets unlisted_frames too, so it must run before the tag box is decided; the columns
            // are sized after it because they are measured from the rows' labels.
            fill_frame_list(list);
            size_columns(list);
            const bool tag = row_count(list) > 0 || unlisted_frames > 0;
            set_tag_checkbox(GetDlgItem(dialog, IDC_TAG_CHECK), tag, tag);
            tag_changed = 0;
            // The keyboard starts on the list, at its first row.
            select_row(list, 0);
            SetFocus(list);
            // FALSE tells the dialog manager to leave the focus where SetFocus put it.
            return FALSE;
        }
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lparam);
            if (header->idFrom != IDC_FRAME_LIST) break;
            if (header->code == LVN_GETDISPINFOW) {
                supply_row_text(reinterpret_cast<NMLVDISPINFOW*>(lparam));
            } else if (header->code == LVN_DELETEITEM) {
                // The one place a row's entry is freed, whether a single row goes or all of them;
                // code that removes rows must not delete the entry as well.
                delete reinterpret_cast<FrameEntry*>(
                    reinterpret_cast<const NMLISTVIEW*>(lparam)->lParam);
            } else if (header->code == NM_DBLCLK) {
                editor_done(dialog, edit_selected_frame(dialog, list));
            } else if (header->code == LVN_KEYDOWN &&
                       reinterpret_cast<const NMLVKEYDOWN*>(lparam)->wVKey == VK_DELETE) {
                delete_row(dialog, list);
            }
            // TRUE only marks the message as handled; the list's answer would go through
            // DWLP_MSGRESULT, which is not set here, so LVM_DELETEALLITEMS still reports each row.
            return TRUE;
        }
        case WM_COMMAND:
            switch (LOWORD(wparam)) {
                case IDC_TAG_CHECK:
                    // A click counts as a change even when a second one restores the mark.
                    // BM_SETCHECK sends no BN_CLICKED, so set_tag_checkbox does not come through
                    // here.
                    if (HIWORD(wparam) == BN_CLICKED) tag_changed = 1;
                    return TRUE;
                case IDC_DELETE_FRAME:
                    delete_row(dialog, list);
                    return TRUE;
                case IDC_EDIT_FRAME:
                    editor_done(dialog, edit_selected_frame(dialog, list));
                    return TRUE;
                case IDC_ADD_FRAME:
                    editor_done(dialog, add_frame(dialog, list));
                    return TRUE;
                case IDC_ADD_STANDARD:
                    editor_done(dialog, add_standard_frames(dialog, list));
                    return TRUE;
                case IDC_CLOSE:
                case IDOK:
                    // Enter on the list edits the selected row; elsewhere it closes.
                    if (GetFocus() == list && selected_frame(list, nullptr) != nullptr) {
                        editor_done(dialog, edit_selected_frame(dialog, list));
                        return TRUE;
                    }
                    close_dialog(dialog);
                    return TRUE;
                case IDCANCEL:
                    close_dialog(dialog);
                    return TRUE;
            }
            break;
        case WM_CLOSE:
            close_dialog(dialog);
            return TRUE;
        case WM_DESTROY:
            // The rows free their entries while the dialog still hears the list.
            SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
            return TRUE;
    }
    return FALSE;
}

}  // namespace

void set_tag_checkbox(HWND checkbox, bool enable, bool check)
{
    EnableWindow(checkbox, enable ? TRUE : FALSE);
    SendMessageW(checkbox, BM_SETCHECK, check ? BST_CHECKED : BST_UNCHECKED, 0);
}

void append_frame_row(HWND list, FrameEntry* entry)
{
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = row_count(list);
    // The list stores no text and asks the dialog for it when it draws, so a change to the entry
    // shows after a redraw.
    item.pszText = LPSTR_TEXTCALLBACKW;
    item.lParam = reinterpret_cast<LPARAM>(entry);
    const LRESULT index = SendMessageW(list, LVM_INSERTITEMW, 0, LPARAM(&item));
    // No row exists to report LVN_DELETEITEM, so the entry is freed here; a caller must not use it
    // after the call.
    if (index < 0) {
        delete entry;
        return;
    }
    // LVM_INSERTITEMW sets column 0 only; the data column needs its own callback text.
    LVITEMW data{};
    data.iSubItem = 1;
    data.pszText = LPSTR_TEXTCALLBACKW;
    SendMessageW(list, LVM_SETITEMTEXTW, WPARAM(index), LPARAM(&data));
    SendMessageW(list, LVM_REDRAWITEMS, WPARAM(index), LPARAM(index));
}

FrameEntry* selected_frame(HWND list, int* index)
{
    // Searching from -1 starts at the first row. With nothing selected the result is -1, which
    // index receives too; delete_selected_frame tests for it.
    const int selected = int(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
    if (index != nullptr) *index = selected;
    return selected < 0 ? nullptr : entry_of_row(list, selected);
}

// Appends to the list without clearing it, so the list must be empty; each entry is moved to the
// heap, since a row owns its entry.
void fill_frame_list(HWND list)
{
    Id3v2Tag* tag = tag_to_edit(dialog_file);
    unlisted_frames = unlisted_frame_count(tag);
    for (FrameEntry& e : entries_from_tag(tag))
        append_frame_row(list, new FrameEntry(std::move(e)));
    delete tag;
}

int delete_selected_frame(HWND list)
{
    int index = -1;
    selected_frame(list, &index);
    if (index < 0) return 0;
    // The list sends LVN_DELETEITEM during this call, which frees the entry: a pointer taken from
    // selected_frame before it is dead afterwards.
    return SendMessageW(list, LVM_DELETEITEM, WPARAM(index), 0) ? 1 : 0;
}

bool save_tag(HWND dialog, HWND list)
{
    HWND checkbox = GetDlgItem(dialog, IDC_TAG_CHECK);
    const bool keep = SendMessageW(checkbox, BM_GETCHECK, 0, 0) == BST_CHECKED;
    std::vector<FrameEntry> rows;
    // With the box clear, rows stays empty. An empty rows alone does not mean removal, as the box
    // can stay checked while unlisted frames remain; keep tells the two apart.
    if (keep) {
        for (int i = 0, n = row_count(list); i < n; ++i) {
            const FrameEntry* e = entry_of_row(list, i);
            // Copied, so that the list still has its entries when the write fails and the user
            // goes on editing.
            if (e != nullptr) rows.push_back(*e);
        }
    }
    TagSaveError error = TagSaveError::none;
    if (!rewrite_tags(dialog_file, rows, keep, &error)) {
        const char* text = error == TagSaveError::tag_beyond_file        ? TEXT_TAG_BEYOND_FILE
                           : error == TagSaveError::frame_not_in_version ? TEXT_FRAME_NOT_IN_VERSION
                                                                         : TEXT_SAVE_FAILED;
        show_message(dialog, text, CAPTION_SAVE, MB_OK | MB_ICONERROR);
        return false;
    }
    if (!keep) {
        set_tag_checkbox(checkbox, false, false);
        SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
        unlisted_frames = 0;
    }
    tag_changed = 0;
    return true;
}

// A null name becomes an empty one, and a name longer than 260 bytes is cut to fit dialog_file.
int __cdecl show_file_info(char* name, HWND parent)
{
    std::snprintf(dialog_file, sizeof dialog_file, "%s", name != nullptr ? name : "");
    run_dialog(IDD_FILE_INFO, parent, file_info_proc, 0);
    return 0;
}
