/*
 * Runs the three modal editors that change the information dialog's frame list: one rewrites the
 * selected row's entry in place, the others append new rows. Each dialog procedure receives its
 * entry or list through the lParam of WM_INITDIALOG and keeps it in DWLP_USER for the messages
 * that follow. It ends with 1 when the list is to count as changed and 0 otherwise, and
 * dialog_result passes that on to the caller. In the edit and add dialogs, frame_kind decides
 * which texts can be typed and whether a frame can be changed or added at all.
 */
#include <string>
#include <utility>

#include "plugin/module/messages.h"
#include "plugin/tags/tag_text.h"
#include "plugin/ui/dialog_support.h"
#include "plugin/ui/file_info.h"
#include "resources/resource.h"

namespace {

constexpr const char* TEXT_CANNOT_ADD = "Sorry, this frame type cannot be added (yet).";
constexpr const char* CAPTION_SORRY = "Sorry";

// Only these two kinds let the user type a label; for the others the label edit is disabled.
bool is_described(FrameKind kind)
{
    return kind == FrameKind::described_text || kind == FrameKind::described_url;
}

// Limits typing and pasting to the length item_text reads back, so that text the user enters is
// not cut on OK.
void limit_text(HWND dialog, int id)
{
    SendDlgItemMessageW(dialog, id, EM_LIMITTEXT, FRAME_TEXT_CHARS, 0);
}

void enable_item(HWND dialog, int id, bool enable)
{
    EnableWindow(GetDlgItem(dialog, id), enable ? TRUE : FALSE);
}

// Makes the combo box's list wide enough for its longest item.
void widen_drop_down(HWND combo)
{
    HDC dc = GetDC(combo);
    if (dc == nullptr) return;
    // A new DC holds the system font, so the combo box's own font goes in for measuring; the old
    // one must be back before ReleaseDC.
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(combo, WM_GETFONT, 0, 0)));
    int widest = 0;
    for (int id = 1; id < FRAME_DESCRIPTION_COUNT; ++id) {
        const std::wstring text = wide_from_utf8(frame_descriptions[id]);
        SIZE size{};
        if (GetTextExtentPoint32W(dc, text.c_str(), int(text.size()), &size) && size.cx > widest)
            widest = size.cx;
    }
    SelectObject(dc, old);
    ReleaseDC(combo, dc);
    // Room for the list's scroll bar and its margins.
    widest += GetSystemMetrics(SM_CXVSCROLL) + 2 * GetSystemMetrics(SM_CXEDGE) + 8;
    if (widest > int(SendMessageW(combo, CB_GETDROPPEDWIDTH, 0, 0)))
        SendMessageW(combo, CB_SETDROPPEDWIDTH, WPARAM(widest), 0);
}

// Dialog 103 over the entry given as its parameter.
INT_PTR CALLBACK edit_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam)
{
    auto* entry = reinterpret_cast<FrameEntry*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
        case WM_INITDIALOG: {
            entry = reinterpret_cast<FrameEntry*>(lparam);
            // Until this runs DWLP_USER holds 0, so messages that come before WM_INITDIALOG see a
            // null entry.
            SetWindowLongPtrW(dialog, DWLP_USER, lparam);
            limit_text(dialog, IDC_EDIT_LABEL);
            limit_text(dialog, IDC_EDIT_DATA);
            set_item_wide(dialog, IDC_EDIT_LABEL, entry->label);
            set_item_wide(dialog, IDC_EDIT_DATA, entry->data);
            const FrameKind kind = frame_kind(entry->frame_id);
            enable_item(dialog, IDC_EDIT_LABEL, is_described(kind));
            enable_item(dialog, IDC_EDIT_DATA, kind != FrameKind::other);
            enable_item(dialog, IDOK, kind != FrameKind::other);
            return TRUE;
        }
        case WM_COMMAND:
            if (LOWORD(wparam) == IDOK) {
                // Repeats the check made at the start, so that a row of kind other stays unchanged
                // even if IDOK arrives while the button is disabled.
                if (frame_kind(entry->frame_id) == FrameKind::other) return TRUE;
                std::wstring label = item_text(dialog, IDC_EDIT_LABEL, FRAME_TEXT_CHARS);
                std::wstring data = item_text(dialog, IDC_EDIT_DATA, FRAME_TEXT_CHARS);
                // An unchanged row keeps its frame's bytes on save.
                if (label != entry->label || data != entry->data) entry->edited = true;
                // Writes into the row's own entry; the moves must follow the comparison, which
                // needs both texts whole.
                entry->label = std::move(label);
                entry->data = std::move(data);
                EndDialog(dialog, 1);
                return TRUE;
            }
            if (LOWORD(wparam) == IDCANCEL) {
                EndDialog(dialog, 0);
                return TRUE;
            }
            break;
    }
    return FALSE;
}

// Dialog 104 over the list given as its parameter.
INT_PTR CALLBACK add_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam)
{
    HWND list = reinterpret_cast<HWND>(GetWindowLongPtrW(dialog, DWLP_USER));
    HWND combo = GetDlgItem(dialog, IDC_ADD_TYPE);
    switch (message) {
        case WM_INITDIALOG:
            SetWindowLongPtrW(dialog, DWLP_USER, lparam);
            limit_text(dialog, IDC_ADD_LABEL);
            limit_text(dialog, IDC_ADD_DATA);
            enable_item(dialog, IDC_ADD_LABEL, false);
            enable_item(dialog, IDOK, false);
            // Item k stands for frame number k + 1.
            for (int id = 1; id < FRAME_DESCRIPTION_COUNT; ++id) {
                const std::wstring text = wide_from_utf8(frame_descriptions[id]);
                // The numbering holds only while the combo box keeps the order of adding; a
                // sorting combo box would shift it.
                SendMessageW(combo, CB_ADDSTRING, 0, LPARAM(text.c_str()));
            }
            widen_drop_down(combo);
            return TRUE;
        case WM_COMMAND: {
            // CB_GETCURSEL gives -1 with nothing chosen; id is then 0, and the test in accepted
            // stops before frame_kind sees it. Item 23 gives frame 24, the number STANDARD_FRAMES
            // ties to IDC_STD_ALBUM.
            const int selection = int(SendMessageW(combo, CB_GETCURSEL, 0, 0));
            const int id = selection + 1;
            const bool accepted = selection >= 0 && frame_kind(id) != FrameKind::other;
            // Stepping through the types says nothing: the refusal comes only when the
            // user asks to add a type that cannot be added.
            if (LOWORD(wparam) == IDC_ADD_TYPE && HIWORD(wparam) == CBN_SELCHANGE) {
                set_item_utf8(dialog, IDC_ADD_LABEL, accepted ? frame_description(id) : "");
                enable_item(dialog, IDC_ADD_LABEL, accepted && is_described(frame_kind(id)));
                enable_item(dialog, IDOK, selection >= 0);
                return TRUE;
            }
            if (LOWORD(wparam) == IDOK) {
                if (selection < 0) return TRUE;
                if (!accepted) {
                    show_message(dialog, TEXT_CANNOT_ADD, CAPTION_SORRY, MB_OK);
                    return TRUE;
                }
                // The row owns the new entry from here. Empty data is accepted, whereas
                // standard_proc passes over empty edits.
                append_frame_row(
                    list, new FrameEntry{id, item_text(dialog, IDC_ADD_LABEL, FRAME_TEXT_CHARS),
                                         item_text(dialog, IDC_ADD_DATA, FRAME_TEXT_CHARS), false});
                EndDialog(dialog, 1);
                return TRUE;
            }
            if (LOWORD(wparam) == IDCANCEL) {
                EndDialog(dialog, 0);
                return TRUE;
            }
            break;
        }
    }
    return FALSE;
}

struct StandardFrame {
    int edit;
    int frame_id;
};

// The edits of dialog 105 in the order they are processed, with the frame each fills.
constexpr StandardFrame STANDARD_FRAMES[12] = {
    {IDC_STD_TRACK, 54},     {IDC_STD_TITLE, 36},    {IDC_STD_ARTIST, 48},
    {IDC_STD_ALBUM, 24},     {IDC_STD_YEAR, 62},     {IDC_STD_GENRE, 27},
    {IDC_STD_COMMENT, 3},    {IDC_STD_COMPOSER, 26}, {IDC_STD_ORIGINAL_ARTIST, 45},
    {IDC_STD_COPYRIGHT, 28}, {IDC_STD_URL, 69},      {IDC_STD_ENCODER, 31},
};

// Dialog 105 over the list given as its parameter.
INT_PTR CALLBACK standard_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam)
{
    HWND list = reinterpret_cast<HWND>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
        case WM_INITDIALOG:
            SetWindowLongPtrW(dialog, DWLP_USER, lparam);
            for (const StandardFrame& f : STANDARD_FRAMES) limit_text(dialog, f.edit);
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wparam) == IDOK) {
                int result = 0;
                for (const StandardFrame& f : STANDARD_FRAMES) {
                    std::wstring text = item_text(dialog, f.edit, FRAME_TEXT_CHARS);
                    // An empty edit adds no row, so OK with all twelve empty ends with 0 and
                    // counts as no change.
                    if (text.empty()) continue;
                    append_frame_row(
                        list,
                        new FrameEntry{f.frame_id, wide_from_utf8(frame_description(f.frame_id)),
                                       std::move(text), false});
                    result = 1;
                }
                EndDialog(dialog, result);
                return TRUE;
            }
            if (LOWORD(wparam) == IDCANCEL) {
                EndDialog(dialog, 0);
                return TRUE;
            }
            break;
    }
    return FALSE;
}

// Folds cancel (0) and a dialog that could not be run (-1) into 0, so that a caller does not take
// a failure for a change.
int dialog_result(INT_PTR r)
{
    return r == 1 ? 1 : 0;
}

}  // namespace

// The entry pointer stays good while the editor runs, since a modal dialog disables its owner and
// with it the list's Delete.
int edit_selected_frame(HWND dialog, HWND list)
{
    int index = -1;
    FrameEntry* entry = selected_frame(list, &index);
    if (entry == nullptr) return 0;
    const int changed = dialog_result(
        run_dialog(IDD_EDIT_FRAME, dialog, edit_proc, reinterpret_cast<LPARAM>(entry)));
    // The list keeps no text of its own; redrawing makes it ask for the changed entry's label and
    // data.
    if (changed) SendMessageW(list, LVM_REDRAWITEMS, WPARAM(index), LPARAM(index));
    return changed;
}

// Passes the list, not an entry: add_proc appends the row itself, and append_frame_row has it
// drawn, so no redraw follows here.
int add_frame(HWND dialog, HWND list)
{
    return dialog_result(
        run_dialog(IDD_ADD_FRAME, dialog, add_proc, reinterpret_cast<LPARAM>(list)));
}

int add_standard_frames(HWND dialog, HWND list)
{
    return dialog_result(
        run_dialog(IDD_STANDARD_FRAMES, dialog, standard_proc, reinterpret_cast<LPARAM>(list)));
}
