/*
 * Runs scan_aac_file on a worker thread over one heap record that the caller and the thread share.
 * The name and options are in place before the thread starts; after that the thread alone writes
 * the outcome, which the result function copies out only once done is set. Each started scan must
 * be ended once, and no other call may use it afterwards.
 */
#include "plugin/playback/background_scan.h"

#include <atomic>
#include <cstring>
#include <new>

struct BackgroundScan {
    char* name;  // the URL, a copy the scan owns
    StreamOptions options;
    HANDLE thread;
    AacFileInfo info;
    StreamFailure failure;
    int result;
    std::atomic<int> done;  // set once info, failure and result are final
};

namespace {

DWORD WINAPI scan_thread(LPVOID argument)
{
    auto* scan = static_cast<BackgroundScan*>(argument);
    scan->result =
        scan_aac_file(scan->name, &scan->info, nullptr, nullptr, scan->options, &scan->failure);
    // Stored last: a reader that sees 1 also sees the finished info, failure and result.
    scan->done = 1;
    return 0;
}

void free_scan(BackgroundScan* scan)
{
    if (scan->name != nullptr) HeapFree(GetProcessHeap(), 0, scan->name);
    // Placement new built the record, so its destructor is run by hand before the block is freed.
    scan->~BackgroundScan();
    HeapFree(GetProcessHeap(), 0, scan);
}

}  // namespace

BackgroundScan* background_scan_start(const char* name, const StreamOptions& options)
{
    void* memory = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(BackgroundScan));
    if (memory == nullptr || name == nullptr) {
        if (memory != nullptr) HeapFree(GetProcessHeap(), 0, memory);
        return nullptr;
    }
    auto* scan = new (memory) BackgroundScan{};
    const size_t n = std::strlen(name) + 1;
    scan->name = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, n));
    if (scan->name == nullptr) {
        // No thread exists yet, so there is nothing to wait for or close.
        free_scan(scan);
        return nullptr;
    }
    std::memcpy(scan->name, name, n);
    scan->options = options;
    scan->result = -1;
    scan->thread = CreateThread(nullptr, 0, scan_thread, scan, 0, nullptr);
    if (scan->thread == nullptr) {
        free_scan(scan);
        return nullptr;
    }
    return scan;
}

bool background_scan_wait(BackgroundScan* scan, DWORD timeout_ms, HANDLE cancel)
{
    if (scan == nullptr) return false;
    HANDLE handles[2] = {scan->thread, cancel};
    // A null handle would make the wait fail, so it is left out of the count.
    const DWORD count = cancel != nullptr ? 2 : 1;
    WaitForMultipleObjects(count, handles, FALSE, timeout_ms);
    // The flag decides, not the wait's outcome: a scan that finished just as cancel was signalled
    // still counts as ended.
    return scan->done != 0;
}

bool background_scan_done(const BackgroundScan* scan)
{
    return scan != nullptr && scan->done != 0;
}

bool background_scan_result(const BackgroundScan* scan, AacFileInfo* info, StreamFailure* failure)
{
    if (!background_scan_done(scan)) return false;
    if (info != nullptr && scan->result == 0) *info = scan->info;
    if (failure != nullptr) *failure = scan->failure;
    return true;
}

void background_scan_end(BackgroundScan* scan)
{
    if (scan == nullptr) return;
    // The thread writes into the record until its last store, so freeing it earlier would leave
    // those writes in freed memory.
    WaitForSingleObject(scan->thread, INFINITE);
    CloseHandle(scan->thread);
    free_scan(scan);
}
