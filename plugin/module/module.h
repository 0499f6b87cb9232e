// The plug-in's InputModule record, its start-up and shut-down, and the small
// operations that forward to the host's output plug-in.
#pragma once

#include "plugin/module/host_record.h"

extern "C" InputModule* __cdecl winampGetInModule2();

void __cdecl initialise();
void __cdecl shut_down();
void __cdecl show_about(HWND parent);
// Starts the playback of a file or "http://" URL with the settings in force; 0 when it
// runs, -1 otherwise.
int __cdecl start_playback(char* name);
// Ends the playback (nothing happens when none runs).
void __cdecl stop_playback();
// Runs the configuration dialog modally, owned by parent (plugin/ui/config_dialog.cpp).
void __cdecl show_config(HWND parent);
// Runs the file information dialog of the file, owned by parent; returns 0
// (plugin/ui/file_info_dialog.cpp).
int __cdecl show_file_info(char* name, HWND parent);
// 1 when the last three characters of the name are exactly "aac", else 0.
int __cdecl claims_file(char* name);
void __cdecl pause_playback();
void __cdecl resume_playback();
int __cdecl query_paused();
int __cdecl query_length();
int __cdecl query_output_time();
// Takes a seek request for ADTS input; anything else drops it.
void __cdecl request_seek(int time_ms);
void __cdecl change_volume(int volume);
void __cdecl change_pan(int pan);
void __cdecl equaliser_set(int on, char data[10], int preamp);

// The about box text (UTF-8, lines separated by "\n").
const char* about_text();

// Name of the file being played (empty when none has been).
const char* playing_file_name();

// The instance handle the host gave at initialise, for loading resources.
HINSTANCE plugin_instance();
