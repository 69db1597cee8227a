// System information and the debugger output on Windows.
#include "platform/system.h"

#include <windows.h>

namespace plat {

bool QueryOsVersion(OsVersion* version) {
  if (version == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  OSVERSIONINFOA info{};
  // GetVersionExA fails unless this field holds the structure's size, so it is set before the
  // call.
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExA(&info)) return false;
  version->platformId = info.dwPlatformId;
  version->major = info.dwMajorVersion;
  version->minor = info.dwMinorVersion;
  version->build = info.dwBuildNumber;
  return true;
}

// Returns the length without the terminator, the needed size with it when the buffer is too small,
// or 0 on failure.
uint32_t WindowsDirectory(char* buffer, uint32_t size) {
  return GetWindowsDirectoryA(buffer, size);
}

void DebugOutput(const char* text) { OutputDebugStringA(text != nullptr ? text : ""); }

}  // namespace plat
