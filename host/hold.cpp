#include "hold.h"

#include <windows.h>

#include "call_log.h"

namespace {

// Real time between two looks for the release file.
constexpr DWORD POLL_MS = 50;
// Longest hold: far beyond any test that holds the DLL, short enough that a test that
// died leaves no process behind for long.
constexpr DWORD HOLD_LIMIT_MS = 120000;

}  // namespace

int run_hold(const std::string& release_path)
{
    log_event("holding");
    const DWORD start = GetTickCount();
    while (GetFileAttributesA(release_path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (GetTickCount() - start >= HOLD_LIMIT_MS) {
            log_event("hold_timeout");
            return 1;
        }
        // Messages to the host window are handled while it waits, as a player would.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, POLL_MS, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    log_event("released");
    return 0;
}
