// The per-thread list of held locks: threads ended by force while they hold
// module locks leave those locks abandoned, not lost, and keep at most their
// own small list; threads that come and go normally keep none; and the export
// guard still releases what a faulting body held once the static lists are all
// taken by ended threads.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "frame/guard.h"
#include "frame/locks.h"
#include "platform/kernel.h"
#include "platform/sim/sim.h"

namespace {

struct Holder {
  plat::Handle mutex;
  plat::Handle taken;  // semaphore: released once the lock is held
  plat::Handle never;  // event that is never signalled
};

uint32_t HoldUntilEnded(void* raw) {
  const Holder& h = *static_cast<const Holder*>(raw);
  qen::MutexLock hold(h.mutex);
  plat::ReleaseSemaphoreObject(h.taken, 1);
  plat::WaitForObject(h.never, plat::kInfinite);
  return 0;
}

uint32_t LockAndLeave(void* raw) {
  qen::MutexLock hold(*static_cast<plat::Handle*>(raw));
  return hold.Held() && qen::HeldLockDepth() == 1 ? 0 : 1;
}

int ReadThrough(const volatile int* p) { return *p; }

TEST(HeldLocks, ThreadsEndedByForceKeepOnlyTheirOwnListAndTheirLocksAreTakenOver) {
  ASSERT_TRUE(sim::Reset());
  const size_t inUseBefore = qen::HeldLockBlocksInUse();

  // More ended holders than the static lists, so heap lists are used too.
  constexpr int kHolders = 80;
  plat::Handle taken = plat::CreateSemaphoreObject(0, kHolders);
  plat::Handle never = plat::CreateEventObject(true, false);
  std::vector<Holder> holders(kHolders);
  for (Holder& h : holders) h = Holder{plat::CreateMutexObject(), taken, never};
  for (Holder& h : holders) {
    plat::Handle t = plat::StartThread(HoldUntilEnded, &h, false, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(plat::WaitForObject(taken, 10000), plat::kWaitSignalled);
    ASSERT_TRUE(plat::TerminateThreadObject(t, 1));
    plat::CloseObject(t);
  }
  EXPECT_EQ(qen::HeldLockBlocksInUse(), inUseBefore + kHolders);

  // Threads that take and release a lock and end give their list back.
  plat::Handle shared = plat::CreateMutexObject();
  for (int i = 0; i < 50; ++i) {
    plat::Handle t = plat::StartThread(LockAndLeave, &shared, false, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(plat::WaitForObject(t, 10000), plat::kWaitSignalled);
    uint32_t code = 9;
    EXPECT_TRUE(plat::GetThreadExitCode(t, &code));
    EXPECT_EQ(code, 0u);
    plat::CloseObject(t);
  }
  EXPECT_EQ(qen::HeldLockBlocksInUse(), inUseBefore + kHolders);

  // The ended holders' mutexes are abandoned and taken over; a fault inside
  // the guard releases what the body took.
  constexpr int kInGuard = 20;
  for (int i = kInGuard; i < kHolders; ++i) {
    qen::MutexLock hold(holders[i].mutex, 0);
    EXPECT_EQ(hold.WaitResult(), plat::kWaitAbandoned);
  }
  const uint32_t result = qen::Guarded<uint32_t>("%s.%uTest Exception\n", 5u, [&]() -> uint32_t {
    // On this frame only: the fault below skips every destructor.
    std::optional<qen::MutexLock> locks[kInGuard];
    for (int i = 0; i < kInGuard; ++i) {
      locks[i].emplace(holders[i].mutex, 0);
      if (locks[i]->WaitResult() != plat::kWaitAbandoned) return 1;
    }
    if (qen::HeldLockDepth() != static_cast<size_t>(kInGuard)) return 2;
    return static_cast<uint32_t>(ReadThrough(reinterpret_cast<const volatile int*>(8)));
  });
  EXPECT_EQ(result, 5u);
  EXPECT_EQ(qen::HeldLockDepth(), 0u);
  EXPECT_EQ(qen::HeldLockBlocksInUse(), inUseBefore + kHolders);
  for (Holder& h : holders) {
    plat::Handle t = plat::StartThread(
        [](void* raw) -> uint32_t {
          const plat::Handle m = *static_cast<plat::Handle*>(raw);
          const uint32_t r = plat::WaitForObject(m, 0);
          if (r == plat::kWaitSignalled) plat::ReleaseMutexObject(m);
          return r;
        },
        &h.mutex, false, nullptr);
    ASSERT_EQ(plat::WaitForObject(t, 10000), plat::kWaitSignalled);
    uint32_t code = 9;
    plat::GetThreadExitCode(t, &code);
    EXPECT_EQ(code, plat::kWaitSignalled) << "released, not abandoned again";
    plat::CloseObject(t);
    plat::CloseObject(h.mutex);
  }
  plat::CloseObject(shared);
  plat::CloseObject(never);
  plat::CloseObject(taken);
}

}  // namespace
