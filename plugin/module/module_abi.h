// The records through which a Winamp 2-compatible host and an input plug-in meet: the
// plug-in's InputModule (returned by winampGetInModule2) and the host's OutputModule.
// Every slot is 32 bits wide on the 32-bit platform; operations use the C calling
// convention. Shared by the plug-in and the stand-in host.
#pragma once

#include <windows.h>

struct OutputModule {
    // Slots 1 to 9 belong to the output plug-in itself; the input plug-in never uses them.
    int version;
    char* description;
    int id;
    HWND host_window;
    HINSTANCE module_instance;
    void(__cdecl* show_config)(HWND parent);
    void(__cdecl* show_about)(HWND parent);
    void(__cdecl* initialise)();
    void(__cdecl* shut_down)();
    // Slots 10 to 20.
    int(__cdecl* out_open)(int sample_rate, int channels, int bits_per_sample, int buffer_ms,
                           int prebuffer_ms);
    void(__cdecl* out_close)();
    int(__cdecl* out_write)(char* buffer, int length);
    int(__cdecl* out_free_space)();
    int(__cdecl* out_busy)();
    int(__cdecl* out_pause)(int pause);
    void(__cdecl* out_volume)(int volume);
    void(__cdecl* out_pan)(int pan);
    void(__cdecl* out_flush)(int time_ms);
    int(__cdecl* out_played_ms)();
    int(__cdecl* out_written_ms)();
};

struct InputModule {
    int interface_version;  // 0x100
    char* description;
    HWND host_window;           // host
    HINSTANCE module_instance;  // host
    char* extension_list;       // "AAC\0AAC File (*.AAC)\0\0"
    int seekable;
    int uses_output_module;
    void(__cdecl* show_config)(HWND parent);
    void(__cdecl* show_about)(HWND parent);
    void(__cdecl* initialise)();
    void(__cdecl* shut_down)();
    void(__cdecl* query_file_info)(char* file, char* title, int* length_ms);
    int(__cdecl* show_file_info)(char* file, HWND parent);
    int(__cdecl* claims_file)(char* file);
    int(__cdecl* start_playback)(char* file);
    void(__cdecl* pause_playback)();
    void(__cdecl* resume_playback)();
    int(__cdecl* query_paused)();
    void(__cdecl* stop_playback)();
    int(__cdecl* query_length)();
    int(__cdecl* query_output_time)();
    void(__cdecl* request_seek)(int time_ms);
    void(__cdecl* change_volume)(int volume);
    void(__cdecl* change_pan)(int pan);
    // Host hooks from here on, but for equaliser_set.
    void(__cdecl* vis_open)(int max_latency_ms, int sample_rate);
    void(__cdecl* vis_close)();
    void(__cdecl* spectrum_add_pcm)(void* samples, int channels, int bits_per_sample,
                                    int timestamp_ms);
    int(__cdecl* unused_28)();
    void(__cdecl* unused_29)(void* data, int timestamp_ms, int mode);
    void(__cdecl* vis_add_pcm)(void* samples, int channels, int bits_per_sample, int timestamp_ms);
    int(__cdecl* unused_31)(int* spectrum_channels, int* wave_channels);
    void(__cdecl* unused_32)(void* data, int timestamp_ms);
    void(__cdecl* vis_set_format)(int sample_rate, int channels);
    int(__cdecl* dsp_active)();
    int(__cdecl* dsp_process)(short* samples, int samples_per_channel, int bits_per_sample,
                              int channels, int sample_rate);
    void(__cdecl* equaliser_set)(int on, char data[10], int preamp);  // plug-in: does nothing
    void(__cdecl* show_stream_info)(int bitrate_kbps, int sample_rate_khz, int channels,
                                    int synched);
    OutputModule* output;  // host
};

static_assert(sizeof(void*) != 4 || sizeof(InputModule) == 38 * 4, "38 slots of 32 bits");
static_assert(sizeof(void*) != 4 || sizeof(OutputModule) == 20 * 4, "20 slots of 32 bits");

// The end-of-stream notice posted to the host window (WM_USER + 2), both parameters 0.
constexpr UINT END_OF_STREAM_MESSAGE = WM_USER + 2;

// The single entry point the host looks up: winampGetInModule2.
using GetInputModuleFunction = InputModule*(__cdecl*)();
