// How threads block and are woken: each blocked thread sleeps on its own
// wake-up word until a wake-up is sent to it; an object change satisfies
// and wakes only the waits it can, a change of a condition wakes only the
// waits on that condition's lock, and a clock change wakes everyone to re-plan.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "platform/sim/internal.h"
#include "platform/sim/kernel_wait.h"

namespace sim::detail {
namespace {

// Every thread's state, for the wake-ups sent to a kind of waits rather than
// to one thread (NotifyWaitsOn, WakeEveryWaiter). Only those take the list's
// lock, and a state's birth and end; a wait only marks its own state.
struct AllThreads {
  std::mutex lock;
  std::vector<ThreadState*> threads;
};

AllThreads& TheThreads() {
  static auto* threads = new AllThreads;  // never destroyed: threads may outlive exit
  return *threads;
}

// Wakes the blocked threads for which `wanted` says yes.
template <typename Wanted>
void WakeBlocked(Wanted wanted) {
  AllThreads& all = TheThreads();
  std::lock_guard<std::mutex> guard(all.lock);
  for (ThreadState* thread : all.threads) {
    if (wanted(*thread)) Unpark(*thread);
  }
}

std::atomic<uint64_t> g_wakeUps{0};  // of every thread

long Futex(std::atomic<uint32_t>& word, int operation, uint32_t value, const timespec* until) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), operation | FUTEX_PRIVATE_FLAG,
                 value, until, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// The steady clock is CLOCK_MONOTONIC, which FUTEX_WAIT_BITSET takes as an
// absolute time.
timespec MonotonicTime(std::chrono::steady_clock::time_point at) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

// The waker touches only the thread's wake-up word, and calls the system only
// when the thread is asleep, so that it never holds the woken thread up.
void Unpark(ThreadState& thread) {
  thread.wakeUpsSent.fetch_add(1, std::memory_order_relaxed);
  if (thread.wakeWord.exchange(ThreadState::kWokenUp, std::memory_order_release) ==
      ThreadState::kAsleep) {
    Futex(thread.wakeWord, FUTEX_WAKE, 1, nullptr);
  }
}

void DropWakeUp(ThreadState& self) {
  self.wakeWord.store(ThreadState::kNoWakeUp, std::memory_order_relaxed);
}

ThreadState::ThreadState() {
  AllThreads& all = TheThreads();
  std::lock_guard<std::mutex> guard(all.lock);
  all.threads.push_back(this);
}

ThreadState::~ThreadState() {
  AllThreads& all = TheThreads();
  std::lock_guard<std::mutex> guard(all.lock);
  all.threads.erase(std::find(all.threads.begin(), all.threads.end(), this));
}

// The mark is set before the waiter's last check of what it waits for, and
// what it waits for changes before the wake-up is sent, so a sender always
// sees the mark of a waiter that missed the change; the wake-up is then kept
// until the waiter sleeps.
BlockedScope::BlockedScope(ThreadState& self, BlockedOn on, const std::mutex* with)
    : self_(self) {
  self.blockedWith.store(with);
  self.blockedOn.store(on);
}

BlockedScope::~BlockedScope() {
  self_.blockedOn.store(BlockedOn::Nothing);
  self_.blockedWith.store(nullptr);
}

bool Park(ThreadState& self, int64_t deadlineUs) {
  timespec until{};
  const timespec* deadline = nullptr;
  if (deadlineUs != kNoDeadline) {
    if (VirtualNowUs() >= deadlineUs) return false;
    until = MonotonicTime(RealTimeFor(deadlineUs));
    deadline = &until;
  }
  bool timedOut = false;
  while (self.wakeWord.exchange(ThreadState::kNoWakeUp, std::memory_order_acquire) !=
             ThreadState::kWokenUp &&
         !timedOut) {
    // Asleep only if no wake-up came since the exchange; the wait returns at
    // once if one comes before it sleeps.
    uint32_t none = ThreadState::kNoWakeUp;
    if (!self.wakeWord.compare_exchange_strong(none, ThreadState::kAsleep,
                                               std::memory_order_acquire)) {
      continue;
    }
    if (Futex(self.wakeWord, FUTEX_WAIT_BITSET, ThreadState::kAsleep, deadline) != 0 &&
        errno == ETIMEDOUT) {
      timedOut = true;
    }
  }
  self.wakeUps.fetch_add(1, std::memory_order_relaxed);
  g_wakeUps.fetch_add(1, std::memory_order_relaxed);
  return true;
}

Block SleepUntil(ThreadState& self, int64_t deadlineUs) {
  DropWakeUp(self);
  BlockedScope blocked(self, BlockedOn::OwnWakeUps);
  for (;;) {
    if (self.terminateRequested.load()) return Block::Terminated;
    if (!Park(self, deadlineUs)) return Block::TimedOut;
  }
}

void NotifyWaitsOn(const std::mutex& lock) {
  WakeBlocked([&](const ThreadState& t) {
    return t.blockedOn.load() == BlockedOn::Condition && t.blockedWith.load() == &lock;
  });
}

void NotifyEveryCondition() {
  WakeBlocked([](const ThreadState& t) { return t.blockedOn.load() == BlockedOn::Condition; });
}

void WakeEveryWaiter() {
  WakeBlocked([](const ThreadState& t) { return t.blockedOn.load() != BlockedOn::Nothing; });
}

void SatisfyWaitsLocked(Object& object) {
  auto& waits = object.waiters;
  for (auto it = waits.begin(); it != waits.end();) {
    ObjectWait& wait = **it;
    if (!object.Signalled(*wait.thread)) {
      ++it;
      continue;
    }
    wait.result = object.Acquire(*wait.thread);
    it = waits.erase(it);
    std::shared_ptr<ThreadState> thread = wait.thread;
    // From here on the waiter may return and its wait be gone.
    wait.satisfied.store(true, std::memory_order_release);
    Unpark(*thread);
  }
}

Block WaitOnObject(Object& object, ThreadState& self, int64_t deadlineUs, bool alertable,
                   uint32_t* result) {
  if (self.terminateRequested.load()) return Block::Terminated;
  ObjectWait wait;
  {
    std::lock_guard<std::mutex> guard(object.lock);
    // Queued waits are served first: a newcomer takes the object only when no
    // earlier wait could.
    if (object.waiters.empty() && object.Signalled(self)) {
      *result = object.Acquire(self);
      return Block::Ready;
    }
    DropWakeUp(self);
    wait.thread = CurrentThreadShared();
    object.waiters.push_back(&wait);
  }
  Block outcome;
  {
    BlockedScope blocked(self, BlockedOn::OwnWakeUps);
    for (;;) {
      if (wait.satisfied.load(std::memory_order_acquire)) {
        *result = wait.result;
        return Block::Ready;
      }
      if (self.terminateRequested.load()) {
        outcome = Block::Terminated;
        break;
      }
      if (alertable && HasPendingApcs(self)) {
        outcome = Block::ApcPending;
        break;
      }
      if (!Park(self, deadlineUs)) {
        outcome = Block::TimedOut;
        break;
      }
    }
  }
  std::lock_guard<std::mutex> guard(object.lock);
  // Satisfied after all, before it could leave the queue: the object was given.
  if (wait.satisfied.load(std::memory_order_acquire)) {
    *result = wait.result;
    return Block::Ready;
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
  std::lock_guard<std::mutex> guard(o->lock);
  return o->waiters.size();
}

uint64_t WakeUpsOfCurrentThread() { return detail::CurrentThread().wakeUps.load(); }

uint64_t WakeUpsOfEveryThread() { return detail::g_wakeUps.load(); }

uint64_t WakeUpsSentTo(uint32_t threadId) {
  detail::AllThreads& all = detail::TheThreads();
  std::lock_guard<std::mutex> guard(all.lock);
  for (const detail::ThreadState* t : all.threads) {
    if (t->id == threadId) return t->wakeUpsSent.load();
  }
  return 0;
}

size_t ThreadsWaitingOnConditions() {
  detail::AllThreads& all = detail::TheThreads();
  std::lock_guard<std::mutex> guard(all.lock);
  return static_cast<size_t>(
      std::count_if(all.threads.begin(), all.threads.end(), [](const detail::ThreadState* t) {
        return t->blockedOn.load() == detail::BlockedOn::Condition;
      }));
}

}  // namespace sim
