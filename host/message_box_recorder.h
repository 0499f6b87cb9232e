// Message boxes the plug-in shows are recorded in the log and answered at once, so a
// test run never waits for a user: the plug-in's imports of the user32 message box
// functions are pointed at the recorder.
#pragma once

#include <windows.h>

// Points the module's import address table entries for MessageBoxA, MessageBoxW,
// MessageBoxExA, MessageBoxExW, MessageBoxIndirectA and MessageBoxIndirectW at the
// recorder; owner_window is the window logged as owner=host. Returns the number of
// entries redirected, or -1 when the module's headers cannot be read.
int redirect_message_boxes(HMODULE module, HWND owner_window);

// Message boxes recorded so far.
int recorded_message_boxes();
