// Injected faults inside calls into the platform (see sim.h): the seam calls
// that can be made to fault ask here at their entry.
#pragma once

#include <cstdint>

namespace sim::detail {

enum class FaultingCall { OsVersionQuery, Wait };

// Faults here, on the calling thread, when a fault was injected for this call
// on this thread; `timeoutMs` is the wait's time-out. Call right after the
// seam call's checkpoint, before it takes a lock or makes an object.
void FaultIfInjected(FaultingCall call, uint32_t timeoutMs = 0);

}  // namespace sim::detail
