// The configuration dialog (resource 101) over the plug-in's settings: the check boxes
// and the priority slider act at once, the rest is taken on OK, which saves everything.

#include <cwchar>

#include "plugin/module/module.h"
#include "plugin/playback/playback_state.h"
#include "plugin/settings/settings.h"
#include "plugin/tags/tag_text.h"
#include "plugin/ui/dialog_support.h"
#include "resources/resource.h"

namespace {

// The buffer size edits take at most this many digits.
constexpr int BUFFER_EDIT_CHARS = 4;
// Track bar positions the dialog offers.
constexpr int PRIORITY_MIN = 1;
constexpr int PRIORITY_MAX = 5;

const int RESOLUTION_BUTTONS[3] = {IDC_RESOLUTION_16, IDC_RESOLUTION_24, IDC_RESOLUTION_32};

void set_number(HWND dialog, int id, int value)
{
    wchar_t text[16];
    std::swprintf(text, 16, L"%d", value);
    SetDlgItemTextW(dialog, id, text);
}

int read_number(HWND dialog, int id)
{
    return std::wcstol(item_text(dialog, id, BUFFER_EDIT_CHARS).c_str(), nullptr, 10);
}

bool checked(HWND dialog, int id)
{
    return IsDlgButtonChecked(dialog, id) == BST_CHECKED;
}

// The title format edit's text (at most TITLE_FORMAT_CHARS characters) as 8-bit text:
// the field holds every such text whole.
void take_title_format(HWND dialog)
{
    const std::string text =
        ansi_from_wide(item_text(dialog, IDC_TITLE_FORMAT, TITLE_FORMAT_CHARS));
    const size_t n = text.size() < size_t(TITLE_FORMAT_BYTES) ? text.size() : TITLE_FORMAT_BYTES;
    text.copy(settings.title_format, n);
    settings.title_format[n] = '\0';
    cut_title_format(settings.title_format);
}

void priority_moved(HWND dialog)
{
    const int p = int(SendDlgItemMessageW(dialog, IDC_PRIORITY, TBM_GETPOS, 0, 0));
    if (p < PRIORITY_MIN) return;
    settings.priority_index = p;
    set_item_utf8(dialog, IDC_PRIORITY_LABEL, priority_label(p));
    if (playback.thread != nullptr) SetThreadPriority(playback.thread, thread_priority_for(p));
}

// Whether the edit holds only digits (or nothing: an emptied edit saves 0, which the
// settings take as the default size). A paste can put other text in a numbers-only edit.
bool holds_a_number(HWND dialog, int id)
{
    const std::wstring text = item_text(dialog, id, BUFFER_EDIT_CHARS + 1);
    if (text.size() > size_t(BUFFER_EDIT_CHARS)) return false;
    for (const wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
    }
    return true;
}

// Whether the title format's every character has a form in the ANSI code page, the
// INI file's text: one that has none would be saved as something else.
bool format_fits_ansi(HWND dialog)
{
    const std::wstring text = item_text(dialog, IDC_TITLE_FORMAT, TITLE_FORMAT_CHARS);
    if (text.empty()) return true;
    BOOL lossy = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), int(text.size()),
                                      nullptr, 0, nullptr, &lossy);
    return n > 0 && !lossy;
}

// The first field OK cannot save, or 0 when every one can.
int unsavable_field(HWND dialog)
{
    if (!holds_a_number(dialog, IDC_LOCAL_BUFFER)) return IDC_LOCAL_BUFFER;
    if (!holds_a_number(dialog, IDC_STREAM_BUFFER)) return IDC_STREAM_BUFFER;
    if (!format_fits_ansi(dialog)) return IDC_TITLE_FORMAT;
    return 0;
}

// Refuses OK: the dialog stays open with the field selected, and nothing is taken.
void refuse(HWND dialog, int id)
{
    MessageBeep(MB_ICONWARNING);
    const HWND field = GetDlgItem(dialog, id);
    SetFocus(field);
    SendMessageW(field, EM_SETSEL, 0, -1);
}

void take_ok(HWND dialog)
{
    settings.local_buffer_kb = read_number(dialog, IDC_LOCAL_BUFFER);
    settings.stream_buffer_kb = read_number(dialog, IDC_STREAM_BUFFER);
    take_title_format(dialog);
    for (int i = 0; i < 3; ++i) {
        if (checked(dialog, RESOLUTION_BUTTONS[i])) {
            settings.resolution_index = i;
            break;
        }
    }
    settings_save();
}

INT_PTR CALLBACK config_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
        case WM_INITDIALOG: {
            set_item_wide(dialog, IDC_TITLE_FORMAT, wide_from_ansi(settings.title_format));
            SendDlgItemMessageW(dialog, IDC_TITLE_FORMAT, EM_LIMITTEXT, TITLE_FORMAT_CHARS, 0);
            SendDlgItemMessageW(dialog, IDC_PRIORITY, TBM_SETRANGE, TRUE,
                                MAKELPARAM(PRIORITY_MIN, PRIORITY_MAX));
            SendDlgItemMessageW(dialog, IDC_PRIORITY, TBM_SETPOS, TRUE, settings.priority_index);
            set_item_utf8(dialog, IDC_PRIORITY_LABEL, priority_label(settings.priority_index));
            SendDlgItemMessageW(dialog, IDC_LOCAL_BUFFER, EM_LIMITTEXT, BUFFER_EDIT_CHARS, 0);
            SendDlgItemMessageW(dialog, IDC_STREAM_BUFFER, EM_LIMITTEXT, BUFFER_EDIT_CHARS, 0);
            CheckDlgButton(dialog, IDC_VBR_DISPLAY,
                           settings.vbr_display != 0 ? BST_CHECKED : BST_UNCHECKED);
            CheckDlgButton(dialog, IDC_MEMMAP_FILE,
                           settings.memmap_file != 0 ? BST_CHECKED : BST_UNCHECKED);
            const int r = settings.resolution_index;
            if (r >= 0 && r < 3)
                CheckRadioButton(dialog, IDC_RESOLUTION_16, IDC_RESOLUTION_32,
                                 RESOLUTION_BUTTONS[r]);
            set_number(dialog, IDC_LOCAL_BUFFER, settings.local_buffer_kb);
            set_number(dialog, IDC_STREAM_BUFFER, settings.stream_buffer_kb);
            return TRUE;
        }
        case WM_HSCROLL:
            if (reinterpret_cast<HWND>(lparam) == GetDlgItem(dialog, IDC_PRIORITY)) {
                priority_moved(dialog);
                return TRUE;
            }
            break;
        case WM_COMMAND:
            switch (LOWORD(wparam)) {
                case IDC_VBR_DISPLAY:
                    settings.vbr_display = checked(dialog, IDC_VBR_DISPLAY) ? 1 : 0;
                    return TRUE;
                case IDC_MEMMAP_FILE:
                    settings.memmap_file = checked(dialog, IDC_MEMMAP_FILE) ? 1 : 0;
                    return TRUE;
                case IDC_CONFIG_OK: {
                    const int field = unsavable_field(dialog);
                    if (field != 0) {
                        refuse(dialog, field);
                        return TRUE;
                    }
                    take_ok(dialog);
                    EndDialog(dialog, 1);
                    return TRUE;
                }
                case IDC_CONFIG_CANCEL:
                case IDCANCEL:
                    EndDialog(dialog, 0);
                    return TRUE;
            }
            break;
        case WM_CLOSE:
            EndDialog(dialog, 0);
            return TRUE;
    }
    return FALSE;
}

}  // namespace

void __cdecl show_config(HWND parent)
{
    run_dialog(IDD_CONFIG, parent, config_proc, 0);
}
