# Checks in_ossel.dll's export and import tables (objdump -p): exactly the host's entry
# point, the six extended file information and extended read entries, and id3lib's 47
# plain functions are exported, and only Windows system DLLs are
# imported.
#   cmake -DOBJDUMP=... -DDLL=... -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)
set(expected_exports winampGetInModule2
  winampGetExtendedFileInfo winampGetExtendedFileInfoW winampGetExtendedRead_open
  winampGetExtendedRead_openW winampGetExtendedRead_getData winampGetExtendedRead_close
  ID3Field_AddASCII ID3Field_AddUNICODE ID3Field_Clear ID3Field_FromFile ID3Field_GetASCII
  ID3Field_GetBINARY ID3Field_GetINT ID3Field_GetNumTextItems ID3Field_GetUNICODE
  ID3Field_SetASCII ID3Field_SetBINARY ID3Field_SetINT ID3Field_SetUNICODE ID3Field_Size
  ID3Field_ToFile ID3Frame_Clear ID3Frame_Delete ID3Frame_GetCompression ID3Frame_GetField
  ID3Frame_GetID ID3Frame_New ID3Frame_NewID ID3Frame_SetCompression ID3Frame_SetID
  ID3Tag_AddFrame ID3Tag_AddFrames ID3Tag_AttachFrame ID3Tag_Clear ID3Tag_Delete
  ID3Tag_FindFrameWithASCII ID3Tag_FindFrameWithID ID3Tag_FindFrameWithINT
  ID3Tag_FindFrameWithUNICODE ID3Tag_GetFrameNum ID3Tag_HasChanged ID3Tag_Link ID3Tag_New
  ID3Tag_NumFrames ID3Tag_Parse ID3Tag_RemoveFrame ID3Tag_SetCompression
  ID3Tag_SetExtendedHeader ID3Tag_SetPadding ID3Tag_SetUnsync ID3Tag_Strip ID3Tag_Update
  ID3Tag_UpdateByTagType)
# DLLs every Windows installation has (compared case-insensitively).
set(system_dlls kernel32.dll user32.dll gdi32.dll comctl32.dll comdlg32.dll advapi32.dll
  shell32.dll ole32.dll oleaut32.dll ws2_32.dll wsock32.dll msvcrt.dll winmm.dll)

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p ${DLL} failed")
endif()

# Export names: the lines of the "[Ordinal/Name Pointer] Table" section.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[ 0-9]+\\] [^\n]+\n)+)"
  _ "${dump}")
# (Brackets would group CMake list elements: the names are taken out first.)
string(REGEX REPLACE "[ \t]+\\[[ 0-9]+\\] ([A-Za-z0-9_]+)\n" "\\1;" exports "${CMAKE_MATCH_1}")
list(REMOVE_ITEM exports "")
list(SORT exports)
set(sorted_expected ${expected_exports})
list(SORT sorted_expected)
if(NOT exports STREQUAL sorted_expected)
  set(missing ${sorted_expected})
  list(REMOVE_ITEM missing ${exports})
  set(extra ${exports})
  list(REMOVE_ITEM extra ${sorted_expected})
  message(FATAL_ERROR "export table differs; missing: ${missing}; unexpected: ${extra}")
endif()
list(LENGTH exports count)

string(REGEX MATCHALL "DLL Name: [^\n]+" import_lines "${dump}")
set(imports)
foreach(line IN LISTS import_lines)
  string(SUBSTRING "${line}" 10 -1 name)
  string(STRIP "${name}" name)
  string(TOLOWER "${name}" lower)
  if(NOT lower IN_LIST system_dlls)
    message(FATAL_ERROR "in_ossel.dll imports ${name}, which is not a Windows system DLL")
  endif()
  list(APPEND imports ${name})
endforeach()
if(NOT imports)
  message(FATAL_ERROR "no import table found in the objdump output")
endif()
message(STATUS "${count} exports as expected; imports: ${imports}")
