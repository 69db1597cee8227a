#include "frame/locks.h"

#include "platform/kernel.h"

namespace qen {

namespace {
// Plain data only: a thread_local with a destructor would keep the module from
// being unloaded.
constexpr size_t kMaxHeld = 32;
struct HeldLocks {
  plat::Handle locks[kMaxHeld];
  size_t depth;     // entries in use
  size_t overflow;  // locks taken beyond the list's room (not tracked)
};
thread_local HeldLocks t_held;

void Record(plat::Handle mutex) {
  if (t_held.depth < kMaxHeld) {
    t_held.locks[t_held.depth++] = mutex;
  } else {
    ++t_held.overflow;
  }
}

void Forget(plat::Handle mutex) {
  if (t_held.overflow > 0) {
    --t_held.overflow;
    return;
  }
  // Usually the newest entry; search downwards for releases out of order.
  for (size_t i = t_held.depth; i > 0; --i) {
    if (t_held.locks[i - 1] == mutex) {
      for (size_t j = i - 1; j + 1 < t_held.depth; ++j) t_held.locks[j] = t_held.locks[j + 1];
      --t_held.depth;
      return;
    }
  }
}
}  // namespace

MutexLock::MutexLock(plat::Handle mutex, uint32_t timeoutMs) : mutex_(mutex) {
  waitResult_ = plat::WaitForObject(mutex, timeoutMs);
  held_ = waitResult_ == plat::kWaitSignalled || waitResult_ == plat::kWaitAbandoned;
  if (held_) Record(mutex_);
}

MutexLock::~MutexLock() { Release(); }

void MutexLock::Release() {
  if (!held_) return;
  held_ = false;
  Forget(mutex_);
  plat::ReleaseMutexObject(mutex_);
}

size_t HeldLockDepth() { return t_held.depth; }

void ReleaseHeldLocksAbove(size_t depth) {
  while (t_held.depth > depth) {
    plat::Handle mutex = t_held.locks[--t_held.depth];
    plat::ReleaseMutexObject(mutex);
  }
  t_held.overflow = 0;
}

}  // namespace qen
