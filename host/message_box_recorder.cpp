#include "message_box_recorder.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "call_log.h"

namespace {

HWND host_window = nullptr;
std::atomic<int> box_count{0};
// Boxes of threads other than this one stay open (0: none do).
DWORD holding_thread = 0;
DWORD hold_limit = 0;

// Keeps a box of another thread open until a WM_QUIT or the hold limit.
void hold_box()
{
    const DWORD start = GetTickCount();
    const char* by = "limit";
    for (;;) {
        // Unsigned subtraction stays right when the tick count wraps: a start of 0xFFFFFFF0 and a
        // count of 0x10 give 32 ms.
        const DWORD held = GetTickCount() - start;
        if (held >= hold_limit) break;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, hold_limit - held, QS_ALLINPUT);
        MSG msg;
        bool quit = false;
        // The queue is emptied before the next wait, which wakes for new input only; a message
        // seen but left there would not end it.
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                // A modal loop leaves on WM_QUIT and posts it again for the loop outside.
                PostQuitMessage(int(msg.wParam));
                // The break leaves only the inner loop, so the flag ends the outer one. Reading on
                // here would fetch the WM_QUIT just posted.
                quit = true;
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (quit) {
            by = "quit";
            break;
        }
    }
    log_event(cat("messagebox_closed by=", by, " held_ms=", GetTickCount() - start));
}

std::string owner_name(HWND owner)
{
    if (owner == nullptr) return "none";
    if (owner == host_window) return "host";
    char buf[32];
    std::snprintf(buf, sizeof buf, "other:%p", static_cast<void*>(owner));
    return buf;
}

// The answer a user would most likely give without reading: the first button, except
// that a retry button is never pressed (the plug-in would show the box again).
int first_button(UINT type)
{
    // The mask drops the icon and default-button flags: 0x34, MB_YESNO with a warning icon,
    // becomes 4 and gives IDYES.
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL:
            return IDOK;
        case MB_ABORTRETRYIGNORE:
            return IDABORT;
        case MB_YESNOCANCEL:
            return IDYES;
        case MB_YESNO:
            return IDYES;
        case MB_RETRYCANCEL:
            return IDCANCEL;
        case MB_CANCELTRYCONTINUE:
            return IDCANCEL;
        default:
            return IDOK;
    }
}

// The answer the next box gets instead of its first button; 0 for none.
std::atomic<int> next_answer{0};

int record(const char* api, HWND owner, const std::string& text, const std::string& caption,
           UINT type)
{
    ++box_count;
    int answer = first_button(type);
    // Reading and clearing in one step gives the planned answer to one box only, even if two
    // threads show boxes together. It is returned whether or not the box has that button.
    const int planned = next_answer.exchange(0);
    if (planned != 0) answer = planned;
    char type_text[16];
    std::snprintf(type_text, sizeof type_text, "0x%x", type);
    log_event(cat("messagebox api=", api, " caption=", log_quote(caption),
                  " text=", log_quote(text), " owner=", owner_name(owner), " type=", type_text,
                  " answer=", answer));
    // Messages dispatched during the hold can bring another box through record() on this same
    // thread; this box's answer is already fixed in a local.
    if (holding_thread != 0 && GetCurrentThreadId() != holding_thread) hold_box();
    return answer;
}

// The module calls this through the overwritten import slot, so calling convention and parameters
// must match MessageBoxA exactly; no compiler checks it after the cast to void*.
int WINAPI record_a(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    return record("A", owner, utf8_from_ansi(text), utf8_from_ansi(caption), type);
}

int WINAPI record_w(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    return record("W", owner, utf8_from_wide(text), utf8_from_wide(caption), type);
}

int WINAPI record_ex_a(HWND owner, LPCSTR text, LPCSTR caption, UINT type, WORD)
{
    return record("ExA", owner, utf8_from_ansi(text), utf8_from_ansi(caption), type);
}

int WINAPI record_ex_w(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type, WORD)
{
    return record("ExW", owner, utf8_from_wide(text), utf8_from_wide(caption), type);
}

// Texts given as resource identifiers (IS_INTRESOURCE) are logged by number.
std::string indirect_text_a(LPCSTR text)
{
    // An identifier is no address, and reading it as text would fault. A null pointer counts as
    // identifier 0.
    if (!IS_INTRESOURCE(text)) return utf8_from_ansi(text);
    return cat("#", reinterpret_cast<uintptr_t>(text));
}

std::string indirect_text_w(LPCWSTR text)
{
    if (!IS_INTRESOURCE(text)) return utf8_from_wide(text);
    return cat("#", reinterpret_cast<uintptr_t>(text));
}

int WINAPI record_indirect_a(const MSGBOXPARAMSA* p)
{
    // The call is neither counted nor logged, and a planned answer stays in place for the next
    // box.
    if (p == nullptr) return 0;
    return record("IndirectA", p->hwndOwner, indirect_text_a(p->lpszText),
                  indirect_text_a(p->lpszCaption), p->dwStyle);
}

int WINAPI record_indirect_w(const MSGBOXPARAMSW* p)
{
    if (p == nullptr) return 0;
    return record("IndirectW", p->hwndOwner, indirect_text_w(p->lpszText),
                  indirect_text_w(p->lpszCaption), p->dwStyle);
}

struct Replacement {
    const char* name;
    void* function;
};

const Replacement replacements[] = {
    {"MessageBoxA", reinterpret_cast<void*>(record_a)},
    {"MessageBoxW", reinterpret_cast<void*>(record_w)},
    {"MessageBoxExA", reinterpret_cast<void*>(record_ex_a)},
    {"MessageBoxExW", reinterpret_cast<void*>(record_ex_w)},
    {"MessageBoxIndirectA", reinterpret_cast<void*>(record_indirect_a)},
    {"MessageBoxIndirectW", reinterpret_cast<void*>(record_indirect_w)},
};

// The replacement for an import, found by its name or, when the import carries no name,
// by the address the loader bound it to.
void* replacement_for(const char* name, ULONG_PTR bound, HMODULE user32)
{
    for (const Replacement& r : replacements) {
        // A named import is matched by name alone. One without a name is recognised only while its
        // slot still holds the user32 address, so a second pass skips it once redirected but
        // counts named imports again.
        if (name != nullptr) {
            if (std::strcmp(name, r.name) == 0) return r.function;
        } else if (user32 != nullptr &&
                   bound == reinterpret_cast<ULONG_PTR>(GetProcAddress(user32, r.name))) {
            return r.function;
        }
    }
    return nullptr;
}

bool write_slot(ULONG_PTR* slot, void* function)
{
    DWORD old = 0;
    // Import slots can lie on read-only pages, where the write would fault; the old protection is
    // put back afterwards.
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return false;
    *slot = reinterpret_cast<ULONG_PTR>(function);
    DWORD ignored = 0;
    VirtualProtect(slot, sizeof *slot, old, &ignored);
    return true;
}

}  // namespace

int redirect_message_boxes(HMODULE module, HWND owner_window)
{
    host_window = owner_window;
    auto* base = reinterpret_cast<BYTE*>(module);
    if (base == nullptr) return -1;
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return -1;
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return -1;
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0 || dir.Size == 0) return 0;

    HMODULE user32 = GetModuleHandleA("user32.dll");
    int patched = 0;
    for (auto* desc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         desc->Name != 0; ++desc) {
        const char* dll = reinterpret_cast<const char*>(base + desc->Name);
        if (_stricmp(dll, "user32.dll") != 0) continue;
        // The two arrays run in parallel: bound[i] holds the address that calls go through and
        // gets overwritten, while names[i] still tells which function it was.
        auto* bound = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->FirstThunk);
        IMAGE_THUNK_DATA* names =
            desc->OriginalFirstThunk != 0
                ? reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->OriginalFirstThunk)
                : nullptr;
        for (size_t i = 0; bound[i].u1.Function != 0; ++i) {
            const char* name = nullptr;
            if (names != nullptr && !IMAGE_SNAP_BY_ORDINAL(names[i].u1.Ordinal)) {
                auto* by_name =
                    reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names[i].u1.AddressOfData);
                name = reinterpret_cast<const char*>(by_name->Name);
            }
            void* function = replacement_for(name, bound[i].u1.Function, user32);
            if (function != nullptr &&
                write_slot(reinterpret_cast<ULONG_PTR*>(&bound[i].u1.Function), function))
                ++patched;
        }
    }
    return patched;
}

int recorded_message_boxes()
{
    return box_count;
}

void hold_message_boxes_of_other_threads(DWORD hold_limit_ms)
{
    holding_thread = GetCurrentThreadId();
    hold_limit = hold_limit_ms;
}

// A second call before a box arrives replaces the first, and 0 cancels the plan.
void answer_next_message_box(int answer)
{
    next_answer = answer;
}
