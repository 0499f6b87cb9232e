/*
 * Opens local files for reading with two checks, the name before the open and the kind of handle
 * after it. Both overloads share the second check, and failures are told apart by the last error.
 */
#include "plugin/input/disk_file.h"

#include "plugin/input/device_name.h"

namespace {

// The handle when it is a disk file's; otherwise closed, and INVALID_HANDLE_VALUE.
HANDLE only_disk_file(HANDLE file)
{
    // A failed open leaves here with the last error of CreateFile untouched.
    if (file == INVALID_HANDLE_VALUE) return file;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        // Set after CloseHandle, so that the close cannot replace the error the caller reads.
        SetLastError(ERROR_BAD_FILE_TYPE);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

}  // namespace

HANDLE disk_file_open(const char* name)
{
    if (name == nullptr || is_device_name(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    return only_disk_file(CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

HANDLE disk_file_open(const wchar_t* name)
{
    if (name == nullptr || is_device_name(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    return only_disk_file(CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}
