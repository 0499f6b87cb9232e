/*
 * Loads a script of steps and works through it on a second thread until a step fails or the lines
 * run out. A wait step picks a visible top-level window of this process by its caption, and the
 * steps that click, type, dump or take screenshots then act on that window, so a wait has to come
 * before them. Messages to controls are sent with a time limit, while keys are posted. Outcomes go
 * to the event log, and the thread's exit code tells ui_script_finish whether the script reached
 * its end. The steps and the snapshot folder are filled before the thread is created, so it reads
 * them without a lock.
 */
#include "ui_driver.h"

#include <commctrl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "call_log.h"
#include "message_box_recorder.h"

namespace {

// How long a "wait" step looks for its window, and how often.
constexpr DWORD WAIT_WINDOW_MS = 20000;
constexpr DWORD POLL_MS = 20;
// A step's message is sent synchronously unless its handler takes longer than this
// (as when it opens a modal dialog of its own); the script then goes on.
constexpr UINT SEND_TIMEOUT_MS = 400;
// Time for a window to paint before its screenshot.
constexpr DWORD PAINT_SETTLE_MS = 400;
// Longest control text logged.
constexpr int TEXT_CHARS = 1024;

std::vector<std::string> steps;
std::string snapshot_dir;
HANDLE thread = nullptr;
// Atomic because ui_set_playback_thread may store it from another thread while the script reads
// it.
std::atomic<DWORD> playback_thread_id{0};
// The window the last successful wait step found. Only code running on the script thread touches
// it, and it can outlive the window, so run_step checks it with IsWindow.
HWND current = nullptr;

std::wstring widen(const std::string& utf8)
{
    if (utf8.empty()) return std::wstring();
    // The length is passed explicitly, so n counts no terminator and the string gets exactly the
    // converted characters.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), w.data(), n);
    return w;
}

std::string window_text(HWND w)
{
    // One element more than TEXT_CHARS leaves room for the terminator. The zero fill makes the
    // result empty when the window does not answer in time.
    std::vector<wchar_t> text(TEXT_CHARS + 1, L'\0');
    DWORD_PTR n = 0;
    SendMessageTimeoutW(w, WM_GETTEXT, text.size(), LPARAM(text.data()), SMTO_NORMAL,
                        SEND_TIMEOUT_MS, &n);
    text.back() = L'\0';
    return utf8_from_wide(text.data());
}

// Returns 0 when the time limit passes, which a caller cannot tell from a handler that answered 0.
LRESULT send(HWND w, UINT message, WPARAM wparam, LPARAM lparam)
{
    DWORD_PTR result = 0;
    SendMessageTimeoutW(w, message, wparam, lparam, SMTO_NORMAL, SEND_TIMEOUT_MS, &result);
    return LRESULT(result);
}

struct FindData {
    std::wstring caption;
    HWND found;
};

// EnumWindows callback: TRUE moves on to the next window, FALSE stops at the first match. The
// caption must match exactly, and the buffer holds 255 characters, so a longer caption is never
// found.
BOOL CALLBACK find_window(HWND w, LPARAM data)
{
    auto* find = reinterpret_cast<FindData*>(data);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid != GetCurrentProcessId() || !IsWindowVisible(w)) return TRUE;
    wchar_t text[256] = L"";
    GetWindowTextW(w, text, 256);
    if (find->caption == text) {
        find->found = w;
        return FALSE;
    }
    return TRUE;
}

HWND control(int id)
{
    HWND c = GetDlgItem(current, id);
    if (c == nullptr) log_event(cat("ui_error no_control id=", id));
    return c;
}

// Setting a control's state by message does not raise the notification a user's action would, so
// the parent has to be told separately.
void notify_parent(HWND c, WORD code)
{
    send(GetParent(c), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(c), code), LPARAM(c));
}

std::string class_of(HWND w)
{
    char name[64] = "";
    GetClassNameA(w, name, sizeof name);
    return name;
}

// The list view writes through the pointer in item, which works because the window belongs to this
// same process.
std::string list_item_text(HWND list, int row, int column)
{
    std::vector<wchar_t> text(TEXT_CHARS + 1, L'\0');
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = text.data();
    item.cchTextMax = TEXT_CHARS;
    send(list, LVM_GETITEMTEXTW, WPARAM(row), LPARAM(&item));
    return utf8_from_wide(text.data());
}

BOOL CALLBACK dump_control(HWND c, LPARAM)
{
    const std::string kind = class_of(c);
    std::string line =
        cat("control id=", GetDlgCtrlID(c), " class=", kind, " text=", log_quote(window_text(c)),
            " enabled=", IsWindowEnabled(c) ? 1 : 0);
    if (_stricmp(kind.c_str(), "Button") == 0)
        line += cat(" checked=", int(send(c, BM_GETCHECK, 0, 0)));
    if (_stricmp(kind.c_str(), TRACKBAR_CLASSA) == 0)
        line += cat(" pos=", int(send(c, TBM_GETPOS, 0, 0)));
    RECT box{};
    GetWindowRect(c, &box);
    if (_stricmp(kind.c_str(), "ComboBox") == 0)
        line +=
            cat(" selection=", int(send(c, CB_GETCURSEL, 0, 0)),
                " items=", int(send(c, CB_GETCOUNT, 0, 0)), " width=", int(box.right - box.left),
                " dropped_width=", int(send(c, CB_GETDROPPEDWIDTH, 0, 0)));
    if (_stricmp(kind.c_str(), WC_LISTVIEWA) == 0) {
        const int rows = int(send(c, LVM_GETITEMCOUNT, 0, 0));
        RECT client{};
        GetClientRect(c, &client);
        line += cat(" rows=", rows, " client_width=", int(client.right), " columns_width=",
                    int(send(c, LVM_GETCOLUMNWIDTH, 0, 0) + send(c, LVM_GETCOLUMNWIDTH, 1, 0)),
                    " hscroll=", (GetWindowLongW(c, GWL_STYLE) & WS_HSCROLL) != 0 ? 1 : 0);
        // A list view's own line has to be logged before its rows, so this branch returns early
        // instead of reaching the common log call below.
        log_event(line);
        for (int r = 0; r < rows; ++r)
            log_event(cat("row index=", r, " label=", log_quote(list_item_text(c, r, 0)),
                          " data=", log_quote(list_item_text(c, r, 1))));
        return TRUE;
    }
    log_event(line);
    return TRUE;
}

// Appends the low byte first: 54 over 4 bytes gives 0x36, 0, 0, 0.
void put_le(std::string* out, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) out->push_back(char((v >> (8 * i)) & 0xFF));
}

// A screenshot of the current window as it is on the screen, as a 24-bit BMP.
bool snap(const std::string& name)
{
    // The pixels are copied from the screen, not asked of the window, so it must have painted
    // first; anything lying over it appears in the picture too.
    RedrawWindow(current, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
    Sleep(PAINT_SETTLE_MS);
    RECT r;
    if (!GetWindowRect(current, &r)) return false;
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return false;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    // A positive height means rows stored bottom-up, the order a BMP file uses, so the bits can be
    // written out unchanged.
    info.bmiHeader.biHeight = h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = bitmap != nullptr;
    if (ok) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        ok = BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY) != 0;
        // GDI may batch drawing calls; the flush makes sure the copy has reached bits before they
        // are read directly.
        GdiFlush();
        SelectObject(memory, old);
    }
    if (ok) {
        // BMP rows are padded to a multiple of 4 bytes: a width of 101 needs 303 bytes, and (303 +
        // 3) & ~3 gives 304.
        const uint32_t stride = (uint32_t(w) * 3 + 3) & ~3u;
        const uint32_t image = stride * uint32_t(h);
        std::string file = "BM";
        // The pixels start at 54: 14 bytes of file header plus the 40 of the info header.
        put_le(&file, 54 + image, 4);
        put_le(&file, 0, 4);
        put_le(&file, 54, 4);
        file.append(reinterpret_cast<const char*>(&info.bmiHeader), sizeof info.bmiHeader);
        file.append(static_cast<const char*>(bits), image);
        const std::string path = snapshot_dir + "\\" + name + ".bmp";
        std::ofstream out(path, std::ios::binary);
        out.write(file.data(), std::streamsize(file.size()));
        ok = bool(out);
    }
    if (bitmap != nullptr) DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return ok;
}

// Carries out one step; false ends the script.
bool run_step(const std::string& line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    int a = 0, b = 0;
    // Arguments that are not numbers leave a and b at 0; steps that take a caption or a name use
    // rest instead.
    std::istringstream numbers(rest);
    numbers >> a >> b;
    // Everything after the first space, inner spaces included: "text 12 two words" has rest "12
    // two words" and sets "two words".
    const std::string text_arg =
        rest.find(' ') == std::string::npos ? "" : rest.substr(rest.find(' ') + 1);

    if (verb == "wait") {
        FindData find{widen(rest), nullptr};
        // Counts only the sleeps, so the limit is 1000 looks at 20 ms each, and the real wait is
        // somewhat longer.
        for (DWORD waited = 0; waited < WAIT_WINDOW_MS && find.found == nullptr;
             waited += POLL_MS) {
            EnumWindows(find_window, LPARAM(&find));
            if (find.found == nullptr) Sleep(POLL_MS);
        }
        if (find.found == nullptr) {
            log_event(cat("ui_error no_window ", log_quote(rest)));
            return false;
        }
        current = find.found;
        // The window is shown: let it finish its first paint.
        Sleep(POLL_MS * 5);
        log_event(cat("ui_window ", log_quote(rest)));
        return true;
    }
    // Succeeds once the current window is destroyed; a window that is merely hidden still counts
    // as there. The next window needs a wait step of its own.
    if (verb == "gone") {
        for (DWORD waited = 0; waited < WAIT_WINDOW_MS && IsWindow(current); waited += POLL_MS)
            Sleep(POLL_MS);
        log_event(cat("ui_gone ", IsWindow(current) ? 0 : 1));
        return !IsWindow(current);
    }
    if (verb == "sleep") {
        Sleep(DWORD(a));
        return true;
    }
    if (verb == "priority") {
        HANDLE t = OpenThread(THREAD_QUERY_INFORMATION, FALSE, playback_thread_id);
        // -99 is logged when the thread could not be opened; the script goes on either way.
        log_event(cat("ui_priority ", t != nullptr ? GetThreadPriority(t) : -99));
        if (t != nullptr) CloseHandle(t);
        return true;
    }
    // The steps above work without a live window; all those below need one.
    if (current == nullptr || !IsWindow(current)) {
        log_event(cat("ui_error no_current_window ", log_quote(line)));
        return false;
    }
    if (verb == "dump") {
        log_event(cat("ui_dump caption=", log_quote(window_text(current))));
        EnumChildWindows(current, dump_control, 0);
        return true;
    }
    if (verb == "focus") {
        GUITHREADINFO gui{};
        gui.cbSize = sizeof gui;
        // Focus belongs to the thread that owns the window, so it is asked of that thread, not of
        // the script's own.
        const bool got =
            GetGUIThreadInfo(GetWindowThreadProcessId(current, nullptr), &gui) && gui.hwndFocus;
        log_event(cat("ui_focus id=", got ? GetDlgCtrlID(gui.hwndFocus) : -1));
        return true;
    }
    if (verb == "answer") {
        // Sets the reply in advance, so this step belongs before the one that raises the message
        // box. Any word other than "no" or "cancel" means yes.
        answer_next_message_box(rest == "no" ? IDNO : rest == "cancel" ? IDCANCEL : IDYES);
        log_event(cat("ui_answer ", log_quote(rest)));
        return true;
    }
    if (verb == "snap") {
        const bool ok = snap(rest);
        log_event(cat("ui_snap ", log_quote(rest), " ok=", ok ? 1 : 0));
        return ok;
    }
    if (verb == "key") {
        static const struct {
            const char* name;
            UINT vk;
        } KEYS[] = {{"escape", VK_ESCAPE}, {"return", VK_RETURN}, {"delete", VK_DELETE},
                    {"space", VK_SPACE},   {"tab", VK_TAB},       {"down", VK_DOWN},
                    {"up", VK_UP}};
        UINT vk = 0;
        for (const auto& k : KEYS) {
            if (rest == k.name) vk = k.vk;
        }
        GUITHREADINFO gui{};
        gui.cbSize = sizeof gui;
        HWND target = current;
        if (GetGUIThreadInfo(GetWindowThreadProcessId(current, nullptr), &gui) && gui.hwndFocus)
            target = gui.hwndFocus;
        // Posted rather than sent, so the keys pass through the window's message loop, where
        // dialog keys such as Tab and Escape are handled.
        PostMessageW(target, WM_KEYDOWN, vk, 1);
        // Bits 30 and 31 mark the key as previously down and now being released, as in a real
        // key-up.
        PostMessageW(target, WM_KEYUP, vk, 1 | (1u << 30) | (1u << 31));
        Sleep(POLL_MS * 5);
        return vk != 0;
    }
    // From here on the first number of the step is a control id within the current window.
    HWND c = control(a);
    if (c == nullptr) return false;
    if (verb == "click") {
        send(c, BM_CLICK, 0, 0);
    } else if (verb == "text") {
        send(c, WM_SETTEXT, 0, LPARAM(widen(text_arg).c_str()));
    } else if (verb == "select") {
        send(c, CB_SETCURSEL, WPARAM(b), 0);
        // CB_SETCURSEL alone sends no CBN_SELCHANGE, so without this the dialog would not learn of
        // the new choice.
        notify_parent(c, CBN_SELCHANGE);
    } else if (verb == "slide") {
        send(c, TBM_SETPOS, TRUE, b);
        // TBM_SETPOS is silent as well; these two messages tell the parent what the end of a drag
        // would, first the position and then the release.
        send(GetParent(c), WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, b), LPARAM(c));
        send(GetParent(c), WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0), LPARAM(c));
    } else if (verb == "row") {
        LVITEMW item{};
        item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        item.state = LVIS_SELECTED | LVIS_FOCUSED;
        send(c, LVM_SETITEMSTATE, WPARAM(b), LPARAM(&item));
    } else if (verb == "dblclick") {
        NMITEMACTIVATE n{};
        n.hdr.hwndFrom = c;
        n.hdr.idFrom = UINT_PTR(a);
        n.hdr.code = NM_DBLCLK;
        // The double click lands on the selected row, so a row step normally comes first; with
        // nothing selected the index is -1.
        n.iItem = int(send(c, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
        send(GetParent(c), WM_NOTIFY, WPARAM(a), LPARAM(&n));
    } else {
        log_event(cat("ui_error unknown_step ", log_quote(line)));
        return false;
    }
    log_event(cat("ui_step ", log_quote(line)));
    return true;
}

DWORD WINAPI run_script(LPVOID)
{
    for (const std::string& line : steps) {
        if (line.empty() || line[0] == '#') continue;
        // The first failing step ends the script, since later ones depend on the window state it
        // should have left. Exit code 1 marks this, 0 a full run.
        if (!run_step(line)) {
            log_event(cat("ui_failed ", log_quote(line)));
            return 1;
        }
    }
    return 0;
}

}  // namespace

bool ui_script_start(const std::string& script_path, const std::string& snap_dir)
{
    std::ifstream in(script_path, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        // The file is read in binary, so a CRLF line still carries its carriage return, which
        // would otherwise become part of a caption or text.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        steps.push_back(line);
    }
    snapshot_dir = snap_dir;
    thread = CreateThread(nullptr, 0, run_script, nullptr, 0, nullptr);
    return thread != nullptr;
}

void ui_script_finish(DWORD timeout_ms)
{
    if (thread == nullptr) return;
    // On a timeout the thread keeps running and its handle is kept, so a later call can wait for
    // it again.
    if (WaitForSingleObject(thread, timeout_ms) != WAIT_OBJECT_0) {
        log_event("ui_unfinished");
        return;
    }
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    log_event(cat("ui_done ", code));
    CloseHandle(thread);
    thread = nullptr;
}

void ui_set_playback_thread(DWORD thread_id)
{
    playback_thread_id = thread_id;
}
