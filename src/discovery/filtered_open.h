// The filtered open every device and pipe open goes through: before it opens
// a path it checks in the system registry what kind of USB device the path
// belongs to, and refuses scanners, storage devices and fax modems.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace qen {

// The seven arguments and the result of the platform's CreateFileA. Returns
// the invalid handle value when the device is refused.
plat::Handle myCreateFile(const char* path, uint32_t access, uint32_t shareMode, void* security,
                          uint32_t disposition, uint32_t flags, plat::Handle templateFile);

}  // namespace qen
