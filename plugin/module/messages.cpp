/*
 * Turns messages and stream failures into message boxes. The helpers all go through show_message,
 * so an installed recorder sees their boxes too. A failed open is mapped from its error code to a
 * text, with refusals looked up in http_refusal_text.
 */
#include "plugin/module/messages.h"

#include <cstdio>
#include <cstring>

#include "plugin/input/input_stream.h"

namespace {

// Read and written without a lock, so change it only while no other thread can show a box.
MessageRecorder message_recorder = nullptr;

// Converts UTF-8 to a newly allocated UTF-16 text; null when memory runs out.
wchar_t* widen(const char* text)
{
    // The length -1 makes the count include the NUL, so an empty text gives 1 and not the failure
    // value 0, and the copy comes out terminated.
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
    // The recorder gets the caller's own UTF-8 pointers, before anything is allocated.
    if (message_recorder != nullptr) return message_recorder(owner, text, caption, flags);
    wchar_t* wide_text = widen(text);
    wchar_t* wide_caption = widen(caption);
    int result = 0;
    if (wide_text != nullptr && wide_caption != nullptr) {
        result = MessageBoxW(owner, wide_text, wide_caption, flags);
    } else {
        // A fallback that needs no converted copies, so a box can still appear when memory is
        // short. ASCII reads correctly; other characters depend on the ANSI code page.
        result = MessageBoxA(owner, text, caption, flags);
    }
    // One conversion may have succeeded without the other, so each is released on its own.
    if (wide_text != nullptr) HeapFree(GetProcessHeap(), 0, wide_text);
    if (wide_caption != nullptr) HeapFree(GetProcessHeap(), 0, wide_caption);
    return result;
}

void show_memory_error(const char* text)
{
    show_message(nullptr, text, CAPTION_PRODUCT, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

void show_stream_failure(const StreamFailure& failure)
{
    const HttpFailure& http = failure.http;
    // Stays null for errors without a case below, and then no box is shown.
    const char* text = nullptr;
    switch (http.error) {
        case HttpError::IPV6:
            text = "IPv6 addresses are not supported";
            break;
        case HttpError::SOCKET_FAILED:
            text = "Error creating TCP/IP new socket";
            break;
        case HttpError::CONNECT:
            text = "Error connecting to remote server";
            break;
        case HttpError::REDIRECT_TOO_MANY:
            text = TEXT_REDIRECT_TOO_MANY;
            break;
        case HttpError::REDIRECT_LOOP:
            text = TEXT_REDIRECT_LOOP;
            break;
        case HttpError::REFUSED:
            text = http_refusal_text(http.refusal);
            break;
        case HttpError::RESOLVE: {
            // Two boxes: the lookup's, naming the host, then the open's.
            char named[URL_PART_CHARS + 64];
            // The fixed wording takes 33 characters and the NUL, within the 64 added; snprintf
            // cuts whatever still doesn't fit.
            std::snprintf(named, sizeof named, "Error resolving host address [%s]!\n", http.host);
            show_message(nullptr, named, CAPTION_NETWORK, MB_OK);
            // A literal, because named is gone by the time text is shown.
            text = "Error resolving host address";
            break;
        }
        default:  // the quiet failures
            break;
    }
    if (text != nullptr) show_message(nullptr, text, CAPTION_NETWORK, MB_OK);
}

void set_message_recorder(MessageRecorder recorder)
{
    message_recorder = recorder;
}

// The texts returned are constants, so the caller must not free them.
const char* http_refusal_text(HttpRefusal refusal)
{
    switch (refusal) {
        case HttpRefusal::NONE:
            return nullptr;
        case HttpRefusal::LOCATION_EMPTY:
            return TEXT_REDIRECT_EMPTY;
        case HttpRefusal::LOCATION_NOT_HTTP:
            return TEXT_REDIRECT_NOT_HTTP;
        case HttpRefusal::LOCATION_BAD_PORT:
            return TEXT_REDIRECT_BAD_PORT;
        case HttpRefusal::LOCATION_TOO_LONG:
            return TEXT_REDIRECT_TOO_LONG;
        case HttpRefusal::LOCATION_UNUSABLE:
            return TEXT_REDIRECT_UNUSABLE;
        case HttpRefusal::CONTENT_LENGTH_INVALID:
            return TEXT_CONTENT_LENGTH_INVALID;
    }
    // Reached only by a value outside the enumerators above.
    return TEXT_REDIRECT_UNUSABLE;
}
