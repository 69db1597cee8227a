// How threads block and are woken: each blocked thread sleeps on its own
// condition variable; an object change satisfies and wakes only the waits it
// can, a device condition wakes only the waits on conditions, and a clock
// change wakes everyone to re-plan.
#include <algorithm>

#include "platform/sim/internal.h"
#include "platform/sim/kernel_wait.h"

namespace sim::detail {
namespace {

// Every thread now blocked in the kernel. Threads enter and leave it with the
// kernel lock held (and then this list's own lock); wake-ups take only the
// list's lock, so that they may be sent with or without the kernel lock held.
// No wake-up is lost: a waiter holds the kernel lock from its last check
// until it sleeps, and what it waits for changes under the kernel lock.
struct Blocked {
  std::mutex lock;
  std::vector<ThreadState*> threads;
};

Blocked& BlockedThreads() {
  static auto* blocked = new Blocked;  // never destroyed: threads may outlive exit
  return *blocked;
}

void Wake(ThreadState& thread) { thread.wake.notify_one(); }

std::atomic<uint64_t> g_wakeUps{0};  // of every thread

}  // namespace

std::mutex& KernelLock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: threads may outlive exit
  return *lock;
}

BlockedScope::BlockedScope(ThreadState& self, bool onCondition) : self_(self) {
  Blocked& blocked = BlockedThreads();
  std::lock_guard<std::mutex> guard(blocked.lock);
  self.blockedOnCondition = onCondition;
  blocked.threads.push_back(&self);
}

BlockedScope::~BlockedScope() {
  Blocked& blocked = BlockedThreads();
  std::lock_guard<std::mutex> guard(blocked.lock);
  blocked.threads.erase(std::find(blocked.threads.begin(), blocked.threads.end(), &self_));
  self_.blockedOnCondition = false;
}

bool SleepLocked(std::unique_lock<std::mutex>& lock, ThreadState& self, int64_t deadlineUs) {
  if (deadlineUs == kNoDeadline) {
    self.wake.wait(lock);
  } else {
    if (VirtualNowUs() >= deadlineUs) return false;
    self.wake.wait_until(lock, RealTimeFor(deadlineUs));
  }
  ++self.wakeUps;
  g_wakeUps.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void NotifyKernel() {
  Blocked& blocked = BlockedThreads();
  std::lock_guard<std::mutex> guard(blocked.lock);
  for (ThreadState* thread : blocked.threads) {
    if (thread->blockedOnCondition) Wake(*thread);
  }
}

void WakeEveryWaiter() {
  Blocked& blocked = BlockedThreads();
  std::lock_guard<std::mutex> guard(blocked.lock);
  for (ThreadState* thread : blocked.threads) Wake(*thread);
}

void WakeThreadLocked(ThreadState& thread) { Wake(thread); }

void SatisfyWaitsLocked(Object& object) {
  auto& waits = object.waiters;
  for (auto it = waits.begin(); it != waits.end();) {
    ObjectWait& wait = **it;
    if (!object.Signalled(*wait.thread)) {
      ++it;
      continue;
    }
    wait.result = object.Acquire(*wait.thread);
    wait.satisfied = true;
    Wake(*wait.thread);
    it = waits.erase(it);
  }
}

Block WaitOnObjectLocked(std::unique_lock<std::mutex>& lock, Object& object, ThreadState& self,
                         int64_t deadlineUs, bool alertable, uint32_t* result) {
  if (self.terminateRequested.load()) return Block::Terminated;
  // Queued waits are served first: a newcomer takes the object only when no
  // earlier wait could.
  if (object.waiters.empty() && object.Signalled(self)) {
    *result = object.Acquire(self);
    return Block::Ready;
  }
  ObjectWait wait{&self};
  object.waiters.push_back(&wait);
  BlockedScope blocked(self, false);
  Block outcome;
  for (;;) {
    if (wait.satisfied) {
      *result = wait.result;
      return Block::Ready;
    }
    if (self.terminateRequested.load()) {
      outcome = Block::Terminated;
      break;
    }
    if (alertable && !self.apcs.empty()) {
      outcome = Block::ApcPending;
      break;
    }
    if (!SleepLocked(lock, self, deadlineUs)) {
      outcome = Block::TimedOut;
      break;
    }
  }
  auto& waits = object.waiters;
  waits.erase(std::find(waits.begin(), waits.end(), &wait));
  return outcome;
}

}  // namespace sim::detail

namespace sim {

size_t QueuedWaits(plat::Handle object) {
  std::shared_ptr<detail::Object> o = detail::LookupHandle(object);
  if (!o) return 0;
  std::lock_guard<std::mutex> guard(detail::KernelLock());
  return o->waiters.size();
}

uint64_t WakeUpsOfCurrentThread() {
  detail::ThreadState& self = detail::CurrentThread();
  std::lock_guard<std::mutex> guard(detail::KernelLock());
  return self.wakeUps;
}

uint64_t WakeUpsOfEveryThread() { return detail::g_wakeUps.load(); }

}  // namespace sim
