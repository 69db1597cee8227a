// System information and the debugger output.
#pragma once

#include "platform/types.h"

namespace plat {

struct OsVersion {
  uint32_t platformId;  // 2 = NT family
  uint32_t major;
  uint32_t minor;
  uint32_t build;
};
bool QueryOsVersion(OsVersion* version);

// Length of the Windows directory copied into buffer (without the zero); 0 on failure.
uint32_t WindowsDirectory(char* buffer, uint32_t size);

void DebugOutput(const char* text);

}  // namespace plat
