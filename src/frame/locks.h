// Holding the module's mutexes. Every mutex the module takes is taken through
// MutexLock, which also records it in the thread's list of held locks: when a
// processor fault jumps back into an export's guard, the destructors of the
// frames in between do not run, and the guard releases what those frames held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/types.h"

namespace qen {

namespace detail {
struct HeldLocks;
}  // namespace detail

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
  detail::HeldLocks* tracked_ = nullptr;  // the thread's list that records it
  bool held_ = false;
  uint32_t waitResult_ = plat::kWaitFailed;
};

// A mutex of the kernel (through the seam), owned: created with the object,
// closed with it. Null when the creation failed.
class KernelMutex {
 public:
  KernelMutex();
  ~KernelMutex();
  KernelMutex(const KernelMutex&) = delete;
  KernelMutex& operator=(const KernelMutex&) = delete;

  plat::Handle handle() const { return handle_; }

 private:
  plat::Handle handle_;
};

// The thread's held-lock list, for the export guard. Neither call allocates;
// a thread that has recorded no lock has depth 0.
size_t HeldLockDepth();
// Releases, newest first, every lock recorded after the list had `depth` entries.
void ReleaseHeldLocksAbove(size_t depth);

// Blocks of held-lock lists claimed now: one per thread that holds a tracked
// lock, plus one per thread ended by force while it held one (diagnostics).
size_t HeldLockBlocksInUse();

// Process attach: allocates the TLS index that finds each thread's list (the
// first recorded lock does it when attach did not run, as in unit tests).
void StartHeldLockTracking();
// Process detach, when no other thread of the module runs: frees the TLS index
// and the heap blocks of the lists.
void StopHeldLockTracking();

}  // namespace qen
