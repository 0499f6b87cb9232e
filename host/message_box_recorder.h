// Message boxes the plug-in shows are recorded in the log and answered at once, so a
// test run never waits for a user: the plug-in's imports of the user32 message box
// functions are pointed at the recorder. On request, boxes of threads other than the
// host's stay open the way a box nobody clicks does, until a WM_QUIT ends them.
#pragma once

#include <windows.h>

// Points the module's import address table entries for MessageBoxA, MessageBoxW,
// MessageBoxExA, MessageBoxExW, MessageBoxIndirectA and MessageBoxIndirectW at the
// recorder; owner_window is the window logged as owner=host. Returns the number of
// entries redirected, or -1 when the module's headers cannot be read.
int redirect_message_boxes(HMODULE module, HWND owner_window);

// Message boxes recorded so far.
int recorded_message_boxes();

// Makes the boxes of other threads than the caller's stay open: the recorder then runs
// a message loop on the box's thread that ends, as a real box's loop does, when a WM_QUIT
// arrives (which it posts again for the thread's own loop), or after hold_limit_ms. The
// box's end is logged as "messagebox_closed by=quit|limit held_ms=N".
void hold_message_boxes_of_other_threads(DWORD hold_limit_ms);

// The next recorded box is answered with this button (IDYES, IDNO, ...) instead of the
// first one; later boxes get the first button again.
void answer_next_message_box(int answer);
