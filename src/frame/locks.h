// Holding the module's mutexes. Every mutex the module takes is taken through
// MutexLock, which also records it in the thread's list of held locks: when a
// processor fault jumps back into an export's guard, the destructors of the
// frames in between do not run, and the guard releases what those frames held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

namespace qen {

class MutexLock {
 public:
  // Waits for the mutex; an abandoned mutex counts as obtained.
  explicit MutexLock(plat::Handle mutex, uint32_t timeoutMs = plat::kInfinite);
  ~MutexLock();
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  bool Held() const { return held_; }
  uint32_t WaitResult() const { return waitResult_; }
  void Release();

 private:
  plat::Handle mutex_;
  bool held_ = false;
  uint32_t waitResult_ = plat::kWaitFailed;
};

// The thread's held-lock list, for the export guard.
size_t HeldLockDepth();
// Releases, newest first, every lock recorded after the list had `depth` entries.
void ReleaseHeldLocksAbove(size_t depth);

}  // namespace qen
