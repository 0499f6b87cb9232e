#include "process_probe.h"

// Needs windows.h first.
#include <tlhelp32.h>

#include <cstdio>
#include <vector>

#include "call_log.h"

namespace {

// Handle values probed when the system gives no handle count (Wine): every value below
// this that names an open handle is counted. Handle values are multiples of 4.
constexpr uintptr_t HANDLE_PROBE_LIMIT = 1 << 18;

// Bytes in use in every heap of the process.
uint64_t heap_bytes_in_use()
{
    DWORD count = GetProcessHeaps(0, nullptr);
    std::vector<HANDLE> heaps(count + 16);
    count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    uint64_t total = 0;
    for (DWORD i = 0; i < count && i < heaps.size(); ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY e{};
        while (HeapWalk(heaps[i], &e)) {
            if ((e.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) total += e.cbData;
        }
        HeapUnlock(heaps[i]);
    }
    return total;
}

// The kind of object a handle refers to ("Event", "Thread", "File", ...), as the system
// names it; empty when it cannot say.
std::string handle_type(uintptr_t value)
{
    using QueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const auto query = reinterpret_cast<QueryObject>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
    if (query == nullptr) return {};
    // OBJECT_TYPE_INFORMATION starts with the type's name as a UNICODE_STRING.
    alignas(8) unsigned char buffer[1024] = {};
    ULONG length = 0;
    constexpr int OBJECT_TYPE_INFORMATION_CLASS = 2;
    if (query(reinterpret_cast<HANDLE>(value), OBJECT_TYPE_INFORMATION_CLASS, buffer,
              sizeof buffer - 2, &length) < 0)
        return {};
    struct Name {
        USHORT length;
        USHORT maximum_length;
        wchar_t* text;
    };
    const auto* name = reinterpret_cast<const Name*>(buffer);
    if (name->text == nullptr) return {};
    std::wstring w(name->text, name->length / sizeof(wchar_t));
    return utf8_from_wide(w.c_str());
}

}  // namespace

// The open handle values below HANDLE_PROBE_LIMIT.
std::set<uintptr_t> handle_values()
{
    std::set<uintptr_t> values;
    DWORD flags = 0;
    for (uintptr_t v = 4; v < HANDLE_PROBE_LIMIT; v += 4) {
        if (GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) values.insert(v);
    }
    return values;
}

// Handles open since the snapshot before, with their kinds.
std::string new_handles(const std::set<uintptr_t>& before)
{
    std::string out;
    for (uintptr_t v : handle_values()) {
        if (before.count(v) != 0) continue;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s0x%x:", out.empty() ? "" : ",", static_cast<unsigned>(v));
        out += cat(buf, handle_type(v));
    }
    return out.empty() ? "none" : out;
}

namespace {

// Open handles of the process: the system's count, or where it has none the number of
// handle values GetHandleInformation accepts.
DWORD open_handles(const char** how)
{
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) {
        *how = "count";
        return count;
    }
    *how = "probe";
    return static_cast<DWORD>(handle_values().size());
}

// Bytes of committed private memory in the address space (heaps, stacks, the
// plug-in's own allocations).
uint64_t committed_private_bytes()
{
    uint64_t total = 0;
    MEMORY_BASIC_INFORMATION mbi{};
    for (const char* p = nullptr; VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi;) {
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) total += mbi.RegionSize;
        const char* next = static_cast<const char*>(mbi.BaseAddress) + mbi.RegionSize;
        if (next <= p) break;
        p = next;
    }
    return total;
}

}  // namespace

std::set<DWORD> thread_ids()
{
    std::set<DWORD> ids;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID == GetCurrentProcessId()) ids.insert(te.th32ThreadID);
    }
    CloseHandle(snap);
    return ids;
}

void log_resources(const char* when)
{
    const char* how = "";
    DWORD handles = open_handles(&how);
    log_event(cat("resources ", when, " handles=", handles, " handles_by=", how, " heap_bytes=",
                  heap_bytes_in_use(), " private_bytes=", committed_private_bytes()));
}
