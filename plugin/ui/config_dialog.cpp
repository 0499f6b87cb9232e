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
                case IDC_CONFIG_OK:
                    take_ok(dialog);
                    EndDialog(dialog, 1);
                    return TRUE;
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
