// Message boxes of the plug-in. Texts are UTF-8 in the source and shown through the
// wide-character API, so the Japanese texts read correctly whatever the system's ANSI
// code page is.
#pragma once

#include <windows.h>

// Shows a message box owned by owner (null for none) with the UTF-8 text and caption
// and the MB_ flags; returns what MessageBoxW returns.
int show_message(HWND owner, const char* text, const char* caption, UINT flags);

// The memory error box: no owner, caption "Tellmar AAC Player", error icon, brought
// to the foreground.
void show_memory_error(const char* text);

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
