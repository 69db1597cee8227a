// The calls that threads ended by force make again and again, in the native
// tests and in the Windows tests alike: the exports that look a printer up by
// its handle, and so take the printer registry's locks (and, with logging on,
// the log's). The handles cycle through ten that name no printer, so every
// call runs its lookup and fails.
//
// What each forced-end loop calls, by design:
//
//   | loop                                  | calls                              |
//   | ------------------------------------- | ---------------------------------- |
//   | Windows (reload_threads_test.cpp)     | CallPrinterLookups                 |
//   | native (forced_end_test.cpp)          | CallPrinterLookups, then NetWrite  |
//   |                                       | and NetEnumSpecificPort            |
#pragma once

#include <cstdint>

#include "qen2kusb.h"

namespace qentest {

constexpr uint32_t kFirstUnknownHandle = 1001;
constexpr uint32_t kLastUnknownHandle = 1010;

inline uint32_t NextUnknownHandle(uint32_t handle) {
  return handle == kLastUnknownHandle ? kFirstUnknownHandle : handle + 1;
}

// `api` holds the exports under their own names (NetOpen, NetClose, ...).
template <typename Api>
void CallPrinterLookups(const Api& api, uint32_t handle) {
  char id[16];
  uint32_t idSize = sizeof id;
  uint8_t address[QEN_ADDR_MIN_SIZE];
  api.NetOpen(handle, nullptr);
  api.NetGetDeviceIDString(handle, id, &idSize);
  api.NetGetSpecificAddr(handle, address);
  api.NetStartDoc(handle, 0);
  api.NetEndDoc(handle);
  api.NetClose(handle);
}

}  // namespace qentest
