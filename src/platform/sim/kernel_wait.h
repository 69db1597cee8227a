// Waits on kernel objects, for the kernel's own parts.
#pragma once

#include "platform/sim/internal.h"

namespace sim::detail {

// Blocks until the object satisfies this wait (`*result` is what its Acquire
// gave), the deadline passes, the thread is asked to end, or (alertable) a
// completion routine is queued to it. No lock held.
Block WaitOnObject(Object& object, ThreadState& self, int64_t deadlineUs, bool alertable,
                   uint32_t* result);

// After a change of the object's state: satisfies, oldest first, every queued
// wait the object can now satisfy and wakes those threads only. Object's lock.
void SatisfyWaitsLocked(Object& object);

}  // namespace sim::detail
