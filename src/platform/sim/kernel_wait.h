// Waits on kernel objects, for the kernel's own parts.
#pragma once

#include <mutex>

#include "platform/sim/internal.h"

namespace sim::detail {

// Blocks until the object satisfies this wait (`*result` is what its Acquire
// gave), the deadline passes, the thread is asked to end, or (alertable) a
// completion routine is queued to it. Kernel lock held through `lock`.
Block WaitOnObjectLocked(std::unique_lock<std::mutex>& lock, Object& object, ThreadState& self,
                         int64_t deadlineUs, bool alertable, uint32_t* result);

// After a change of the object's state: satisfies, oldest first, every queued
// wait the object can now satisfy and wakes those threads only. Kernel lock.
void SatisfyWaitsLocked(Object& object);

// Wakes one blocked thread (a terminate request or a completion routine for it).
// Kernel lock.
void WakeThreadLocked(ThreadState& thread);

}  // namespace sim::detail
