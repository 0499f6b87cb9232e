// The file information dialog (resource 102) and its frame editors (103 to 105): the
// file's AAC data and its ID3v2 text and URL frames as an editable list, written back on
// closing after the user's confirmation.
#pragma once

#include <windows.h>

#include "plugin/tags/frames.h"

// InputModule slot 13: runs the file information dialog of the file modally, owned by
// parent. Always returns 0.
int __cdecl show_file_info(char* name, HWND parent);

// Reads the dialog's file's tag into rows of the list.
void fill_frame_list(HWND list);

// Writes the rows back into the dialog's file (or removes its tags when the check box
// is clear); tells the user in a box owned by the dialog when the file could not be
// changed, and returns false then.
bool save_tag(HWND dialog, HWND list);

// Deletes the selected row with its entry; 1 when a row was deleted, else 0.
int delete_selected_frame(HWND list);

// Enables or disables the check box and sets or clears its check mark.
void set_tag_checkbox(HWND checkbox, bool enable, bool check);

// Appends a row for the entry, which the row owns from then on.
void append_frame_row(HWND list, FrameEntry* entry);

// The entry of the selected row and its index, or null when no row is selected.
FrameEntry* selected_frame(HWND list, int* index);

// The editors, owned by the information dialog, over its list. Each returns 1 when the
// list changed, else 0.
int edit_selected_frame(HWND dialog, HWND list);
int add_frame(HWND dialog, HWND list);
int add_standard_frames(HWND dialog, HWND list);

// Texts of the file information dialog's boxes (UTF-8).
inline constexpr const char* TEXT_SAVE_QUESTION = "変更を保存しますか？";
inline constexpr const char* CAPTION_SAVE = "保存";
inline constexpr const char* TEXT_SAVE_FAILED =
    "タグを保存できませんでした。ファイルは変更されていません。\n"
    "(読み取り専用のファイル、ほかのプログラムが使用中のファイル、ディスクの空き不足などが"
    "考えられます。)";
// Added to the save question when a save would remove frames the list does not show;
// %u is their number.
inline constexpr const char* TEXT_SAVE_REMOVES_UNLISTED =
    "\n\n一覧に表示されていないフレーム (画像など) %u 個も削除されます。";
inline constexpr const char* TEXT_TAG_BEYOND_FILE =
    "タグの大きさがファイルの大きさを超えているため、音声の位置が分かりません。"
    "ファイルは変更されていません。";
inline constexpr const char* TEXT_FRAME_NOT_IN_VERSION =
    "ID3v2.2 タグには保存できない種類のフレームがあります。ファイルは変更されていません。";
