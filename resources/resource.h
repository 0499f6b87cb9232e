// Resource numbers of in_ossel.dll, shared by the .rc file and the plug-in's code.
#pragma once

// Dialog templates: configuration 101, file information 102, and the frame editors 103
// (edit a frame), 104 (add a frame) and 105 (add a set of common frames).
#define IDD_CONFIG 101
#define IDD_FILE_INFO 102
#define IDD_EDIT_FRAME 103
#define IDD_ADD_FRAME 104
#define IDD_STANDARD_FRAMES 105

// Configuration dialog (101).
#define IDC_VBR_DISPLAY 1004
#define IDC_PRIORITY 1007
#define IDC_PRIORITY_LABEL 1034
#define IDC_LOCAL_BUFFER 1035
#define IDC_STREAM_BUFFER 1036
#define IDC_MEMMAP_FILE 1037
#define IDC_CONFIG_OK 1038
#define IDC_CONFIG_CANCEL 1039
#define IDC_TITLE_FORMAT 1046
#define IDC_RESOLUTION_16 1057
#define IDC_RESOLUTION_24 1058
#define IDC_RESOLUTION_32 1059

// File information dialog (102).
#define IDC_TAG_CHECK 1020
#define IDC_CLOSE 1021
#define IDC_HEADER_TYPE 1025
#define IDC_PROFILE 1026
#define IDC_BITRATE 1027
#define IDC_SAMPLE_RATE 1028
#define IDC_CHANNELS 1029
#define IDC_MPEG_VERSION 1030
#define IDC_FRAME_LIST 1032
#define IDC_DELETE_FRAME 1042
#define IDC_EDIT_FRAME 1043
#define IDC_ADD_FRAME 1044
#define IDC_ADD_STANDARD 1045

// Edit dialog (103).
#define IDC_EDIT_DATA 1040
#define IDC_EDIT_LABEL 1041

// Add dialog (104).
#define IDC_ADD_TYPE 1040
#define IDC_ADD_LABEL 1041
#define IDC_ADD_DATA 1042

// Standard frames dialog (105), in the order they are processed.
#define IDC_STD_TRACK 1045
#define IDC_STD_TITLE 1046
#define IDC_STD_ARTIST 1047
#define IDC_STD_ALBUM 1048
#define IDC_STD_YEAR 1049
#define IDC_STD_GENRE 1056
#define IDC_STD_COMMENT 1050
#define IDC_STD_COMPOSER 1051
#define IDC_STD_ORIGINAL_ARTIST 1052
#define IDC_STD_COPYRIGHT 1053
#define IDC_STD_URL 1054
#define IDC_STD_ENCODER 1055
