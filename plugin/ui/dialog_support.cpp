/*
 * Moves control texts in and out of the dialogs as UTF-16 and runs their templates modally.
 */
#include "plugin/ui/dialog_support.h"

#include <vector>

#include "plugin/module/module.h"
#include "plugin/tags/tag_text.h"

void set_item_utf8(HWND dialog, int id, const char* utf8)
{
    set_item_wide(dialog, id, wide_from_utf8(utf8));
}

void set_item_wide(HWND dialog, int id, const std::wstring& text)
{
    SetDlgItemTextW(dialog, id, text.c_str());
}

std::wstring item_text(HWND dialog, int id, size_t max_chars)
{
    // One character more than asked, for the NUL that GetDlgItemTextW counts in the size: 4
    // characters need 5.
    std::vector<wchar_t> buffer(max_chars + 1, L'\0');
    const UINT n = GetDlgItemTextW(dialog, id, buffer.data(), int(buffer.size()));
    return std::wstring(buffer.data(), n < buffer.size() ? n : max_chars);
}

bool init_common_controls()
{
    INITCOMMONCONTROLSEX controls{sizeof controls,
                                  ICC_LISTVIEW_CLASSES | ICC_BAR_CLASSES | ICC_STANDARD_CLASSES};
    return InitCommonControlsEx(&controls) != FALSE;
}

INT_PTR run_dialog(int resource, HWND parent, DLGPROC proc, LPARAM parameter)
{
    // Comes first: a template naming an unregistered control class makes DialogBoxParamW fail with
    // -1.
    init_common_controls();
    return DialogBoxParamW(plugin_instance(), MAKEINTRESOURCEW(resource), parent, proc, parameter);
}
