// Opening a local file for reading, refusing whatever is not a file on a disk: a serial
// port, the console, a printer or a pipe would hold its open or its first read forever.
#pragma once

#include <windows.h>

// Opens the named file for GENERIC_READ, shared for reading and writing, OPEN_EXISTING,
// with the sequential-scan hint. A device name (see is_device_name) is refused before
// any open, with the last error ERROR_INVALID_NAME; what the open gives that is not a
// disk file (GetFileType) is closed again, with the last error ERROR_BAD_FILE_TYPE.
// Returns the handle, which the caller closes, or INVALID_HANDLE_VALUE.
HANDLE disk_file_open(const char* name);
HANDLE disk_file_open(const wchar_t* name);
