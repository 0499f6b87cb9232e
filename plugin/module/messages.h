// Message boxes of the plug-in. Texts are UTF-8 in the source and shown through the
// wide-character API, so the Japanese texts read correctly whatever the system's ANSI
// code page is.
#pragma once

#include <windows.h>

#include "plugin/input/http_refusal.h"

// Shows a message box owned by owner (null for none) with the UTF-8 text and caption
// and the MB_ flags; returns what MessageBoxW returns.
int show_message(HWND owner, const char* text, const char* caption, UINT flags);

// The memory error box: no owner, caption "Tellmar AAC Player", error icon, brought
// to the foreground.
void show_memory_error(const char* text);

struct StreamFailure;
// The boxes of a failed stream open, as the HTTP client names them (none for a quiet
// failure): no owner, caption "Ossel Plugin".
void show_stream_failure(const StreamFailure& failure);

// Tests install a recorder that is called instead of showing the box; null restores
// the real box. Not for use by the plug-in itself.
using MessageRecorder = int (*)(HWND owner, const char* text, const char* caption, UINT flags);
void set_message_recorder(MessageRecorder recorder);

// Captions and texts shared by several parts of the plug-in.
inline constexpr const char* CAPTION_ERROR = "Ossel Error";
inline constexpr const char* CAPTION_NETWORK = "Ossel Plugin";
inline constexpr const char* CAPTION_PRODUCT = "Tellmar AAC Player";
inline constexpr const char* TEXT_ALLOCATION_FAILED = "メモリの割り当てに失敗しました。";
inline constexpr const char* TEXT_GROWTH_FAILED = "割り当てメモリの拡張に失敗しました。";

// The boxes of redirects that are not followed, and of server answers the HTTP client
// refuses (caption CAPTION_NETWORK).
inline constexpr const char* TEXT_REDIRECT_TOO_MANY = "Too many redirects (more than 5)";
inline constexpr const char* TEXT_REDIRECT_LOOP = "The server's redirects form a loop";
inline constexpr const char* TEXT_REDIRECT_NOT_HTTP =
    "The server redirects to a URL that is not http:// (https:// is not supported)";
inline constexpr const char* TEXT_REDIRECT_UNUSABLE = "The server redirects to an unusable URL";
inline constexpr const char* TEXT_REDIRECT_EMPTY = "The server redirects to an empty Location";
inline constexpr const char* TEXT_REDIRECT_BAD_PORT =
    "The server redirects to a URL whose port is not a number from 1 to 65535";
inline constexpr const char* TEXT_REDIRECT_TOO_LONG =
    "The server redirects to a URL that is too long";
inline constexpr const char* TEXT_CONTENT_LENGTH_INVALID =
    "The server's answer gives an invalid or conflicting Content-Length";

// The text of the box that tells of a refusal; null for HttpRefusal::NONE.
const char* http_refusal_text(HttpRefusal refusal);
