// Whether a local name is a DOS device rather than a file: "COM1", "com1.aac", "AUX.aac",
// "C:\dir\NUL.txt", "\\.\COM1" and the like open a serial port, the console or a printer,
// whose open or first read can wait forever. Portable code over text, shared by the
// input stream and its native tests.
#pragma once

// Whether name (NUL-terminated) names a device: its last component, without what follows
// a first "." or ":" and without trailing blanks, is CON, PRN, AUX, NUL, COM1 ... COM9,
// LPT1 ... LPT9, CONIN$ or CONOUT$ (any case); or it is in the device namespace ("\\.\");
// or it is a "\\?\" name of nothing but one component ("\\?\COM1"). A "\\?\" name with
// a directory ("\\?\C:\music\com1.aac") is a file: that form takes names as they are.
// False for null.
bool is_device_name(const char* name);
bool is_device_name(const wchar_t* name);
