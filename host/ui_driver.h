// A user at the keyboard and mouse, for UI tests: a thread that follows a script of steps
// against the plug-in's windows (found by caption, their controls by number), sending
// what a user's clicks and keys would, logging what the windows show and taking
// screenshots of them.
#pragma once

#include <windows.h>

#include <string>

// Starts the script (UTF-8, one step a line; see ossel-host --help) on a thread of its
// own. Screenshots go to snap_dir as NAME.bmp. Returns false when the script cannot be
// read.
bool ui_script_start(const std::string& script_path, const std::string& snap_dir);

// Waits up to timeout_ms for the script to finish; logs "ui_done" or "ui_unfinished".
void ui_script_finish(DWORD timeout_ms);

// The playback thread whose priority the "priority" step logs (0: none).
void ui_set_playback_thread(DWORD thread_id);
