// File opens, synchronous writes and the link checks of the log file on
// Windows.
#include "platform/files.h"

#include <windows.h>

namespace plat {

Handle OpenPath(const char* path, uint32_t access, uint32_t shareMode, void* security,
                uint32_t disposition, uint32_t flags, Handle templateFile) {
  return CreateFileA(path, access, shareMode, static_cast<LPSECURITY_ATTRIBUTES>(security),
                     disposition, flags, static_cast<HANDLE>(templateFile));
}

bool WriteToFile(Handle file, const void* data, uint32_t count, uint32_t* written) {
  // Without an overlapped record the system needs somewhere to put the count.
  DWORD done = 0;
  const BOOL ok = WriteFile(static_cast<HANDLE>(file), data, count, &done, nullptr);
  if (written != nullptr) *written = done;
  return ok != FALSE;
}

bool QueryFileLinks(Handle file, FileLinkInfo* info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION about{};
  if (!GetFileInformationByHandle(static_cast<HANDLE>(file), &about)) return false;
  const DWORD notPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  info->plainFile = (about.dwFileAttributes & notPlain) == 0;
  info->linkCount = about.nNumberOfLinks;
  return true;
}

bool QueryFileSize(Handle file, uint64_t* size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  LARGE_INTEGER bytes{};
  if (!GetFileSizeEx(static_cast<HANDLE>(file), &bytes)) return false;
  *size = static_cast<uint64_t>(bytes.QuadPart);
  return true;
}

bool TruncateFile(Handle file) {
  const HANDLE h = static_cast<HANDLE>(file);
  // With no high part the only failure result is INVALID_SET_FILE_POINTER.
  if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return false;
  return SetEndOfFile(h) != FALSE;
}

}  // namespace plat
