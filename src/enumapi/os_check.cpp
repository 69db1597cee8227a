/*
 * Reports support only when the version query succeeds, so a failed query means refusal.
 */
#include "enumapi/os_check.h"

#include "platform/system.h"

namespace qen {

bool IsSupportedOs() {
  constexpr uint32_t kPlatformNt = 2;
  plat::OsVersion version{};
  return plat::QueryOsVersion(&version) && version.platformId == kPlatformNt &&
         version.major >= 5;
}

}  // namespace qen
