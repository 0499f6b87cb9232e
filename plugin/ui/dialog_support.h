// Small helpers the plug-in's dialogs share: control texts through the wide API (so the
// Japanese texts read correctly whatever the ANSI code page) and the common controls.
#pragma once

// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <string>

// Sets a control's text from UTF-8.
void set_item_utf8(HWND dialog, int id, const char* utf8);

// Sets a control's text.
void set_item_wide(HWND dialog, int id, const std::wstring& text);

// A control's text, at most max_chars characters.
std::wstring item_text(HWND dialog, int id, size_t max_chars);

// Registers the list view, track bar and other common control classes the dialogs use;
// false when they cannot be registered. Cheap after the first call.
bool init_common_controls();

// Runs dialog template `resource` of the plug-in's resources modally, owned by parent,
// with proc and its parameter. Returns what the dialog ended with, -1 on failure.
INT_PTR run_dialog(int resource, HWND parent, DLGPROC proc, LPARAM parameter);
