#include "plugin/module/messages.h"

#include <cstring>

namespace {

MessageRecorder message_recorder = nullptr;

// Converts UTF-8 to a newly allocated UTF-16 text; null when memory runs out.
wchar_t* widen(const char* text)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (n <= 0) return nullptr;
    auto* wide = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, sizeof(wchar_t) * size_t(n)));
    if (wide == nullptr) return nullptr;
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, n);
    return wide;
}

}  // namespace

int show_message(HWND owner, const char* text, const char* caption, UINT flags)
{
    if (message_recorder != nullptr) return message_recorder(owner, text, caption, flags);
    wchar_t* wide_text = widen(text);
    wchar_t* wide_caption = widen(caption);
    int result = 0;
    if (wide_text != nullptr && wide_caption != nullptr) {
        result = MessageBoxW(owner, wide_text, wide_caption, flags);
    } else {
        result = MessageBoxA(owner, text, caption, flags);
    }
    if (wide_text != nullptr) HeapFree(GetProcessHeap(), 0, wide_text);
    if (wide_caption != nullptr) HeapFree(GetProcessHeap(), 0, wide_caption);
    return result;
}

void show_memory_error(const char* text)
{
    show_message(nullptr, text, CAPTION_PRODUCT, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

void set_message_recorder(MessageRecorder recorder)
{
    message_recorder = recorder;
}
