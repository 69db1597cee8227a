// Injected faults inside calls into the platform (see sim.h): the seam calls
// that can be made to fault ask here at their entry.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace sim::detail {

enum class FaultingCall { OsVersionQuery, Wait };

// Faults here, on the calling thread, when a fault was injected for this call
// on this thread; `object` and `timeoutMs` are the wait's. Call right after the
// seam call's checkpoint, before it takes a lock or makes an object.
void FaultIfInjected(FaultingCall call, plat::Handle object = nullptr, uint32_t timeoutMs = 0);

}  // namespace sim::detail
