// The simulated kernel: the Windows semantics the module relies on for
// mutexes, semaphores, events, threads and their forced end, waits in virtual
// time, completion routines and fault scopes.
#include <gtest/gtest.h>
#include <fenv.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/clock.h"
#include "platform/fault.h"
#include "platform/kernel.h"
#include "platform/sim/internal.h"
#include "platform/sim/sim.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both steps reset the simulated kernel, so handles, threads and clock settings of one test are
// not meant to reach the next. Set-up asserts that the reset worked and the test body does not run
// if it failed.
class SimKernel : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim::Reset()); }
  // Runs after the test body has returned, so the Owned locals of the body have already closed
  // their handles by now.
  void TearDown() override { sim::Reset(); }
};

// A handle closed at the end of the test.
struct Owned {
  // A test that closes the handle itself sets this to null, so that the destructor does not close
  // the same number again.
  plat::Handle h;
  explicit Owned(plat::Handle handle) : h(handle) {}
  // The validity check lets an Owned take the result of a creation that failed: there is nothing
  // to close then.
  ~Owned() {
    if (plat::IsValid(h)) plat::CloseObject(h);
  }
  // A copy would close the same handle a second time, and that number might belong to another
  // object by then.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

// Runs fn on a thread started through the seam and waits for it to end.
void RunOnSimThread(const std::function<void()>& fn) {
  // The start routine captures nothing, so it converts to a plain function pointer, and fn travels
  // as the thread's parameter. Only the address is passed: the wait below is what keeps fn alive
  // while the thread uses it. The const_cast serves the void* parameter alone, as the routine
  // casts back to a const function.
  Owned t(plat::StartThread(
      [](void* p) -> uint32_t {
        (*static_cast<const std::function<void()>*>(p))();
        return 0;
      },
      const_cast<std::function<void()>*>(&fn), false, nullptr));
  ASSERT_TRUE(plat::IsValid(t.h));
  EXPECT_EQ(plat::WaitForObject(t.h, 10000), plat::kWaitSignalled);
}

// Polls in real time and not through the seam, so the virtual time scale has no influence on it.
void WaitUntil(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---------------------------------------------------------------- handles

TEST_F(SimKernel, HandlesAreSmallDistinctMultiplesOfFourAndCounted) {
  // The counts are compared as differences from here, so handles that are already open do not
  // matter.
  const size_t before = sim::OpenHandleCount();
  const size_t eventsBefore = sim::OpenHandleCount(sim::Kind::Event);
  Owned a(plat::CreateEventObject(true, false));
  Owned b(plat::CreateMutexObject());
  Owned c(plat::CreateSemaphoreObject(0, 1));
  for (plat::Handle h : {a.h, b.h, c.h}) {
    ASSERT_TRUE(plat::IsValid(h));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 4, 0u);
    EXPECT_LT(reinterpret_cast<uintptr_t>(h), 0x100000u);
  }
  EXPECT_NE(a.h, b.h);
  EXPECT_NE(b.h, c.h);
  EXPECT_EQ(sim::OpenHandleCount(), before + 3);
  EXPECT_EQ(sim::OpenHandleCount(sim::Kind::Event), eventsBefore + 1);

  ASSERT_TRUE(plat::CloseObject(b.h));
  EXPECT_EQ(sim::OpenHandleCount(), before + 2);
  EXPECT_FALSE(plat::CloseObject(b.h));  // closed twice
  EXPECT_EQ(plat::LastError(), plat::err::kInvalidHandle);
  // Stops the destructor of b from closing the number once more.
  b.h = nullptr;
  // 0x7ffffc is a multiple of four like a real handle, but lies above the 0x100000 limit checked
  // in the loop, so none of the handles created here can have it.
  EXPECT_FALSE(plat::CloseObject(reinterpret_cast<plat::Handle>(uintptr_t{0x7ffffc})));
  EXPECT_EQ(plat::LastError(), plat::err::kInvalidHandle);
  // A wait on an unknown handle must fail and set the error. With a time-out of 0, a mere time-out
  // would otherwise be easy to mistake for a correct answer.
  EXPECT_EQ(plat::WaitForObject(reinterpret_cast<plat::Handle>(uintptr_t{0x7ffffc}), 0),
            plat::kWaitFailed);
  EXPECT_EQ(plat::LastError(), plat::err::kInvalidHandle);
}

TEST_F(SimKernel, InjectedCreationFailuresHitTheNextCreationsOfThatKind) {
  struct Case {
    sim::Kind kind;
    // The lambdas below capture nothing, which lets them be stored as plain function pointers.
    plat::Handle (*create)();
  };
  const Case cases[] = {
      {sim::Kind::Mutex, [] { return plat::CreateMutexObject(); }},
      {sim::Kind::Semaphore, [] { return plat::CreateSemaphoreObject(0, 1); }},
      {sim::Kind::Event, [] { return plat::CreateEventObject(true, false); }},
      {sim::Kind::Thread,
       [] { return plat::StartThread([](void*) -> uint32_t { return 0; }, nullptr, false, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Arms two failures with error code 1450. Creations one and two return null and report 1450,
    // and the third succeeds because the number is used up. Running all the kinds in turn also
    // shows that nothing is left over for the next one.
    sim::FailObjectCreations(c.kind, 2, 1450);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(c.create(), nullptr);
      EXPECT_EQ(plat::LastError(), 1450u);
    }
    Owned third(c.create());
    EXPECT_TRUE(plat::IsValid(third.h));
    // The thread is let finish before its handle is closed, so it does not run on into the next
    // case or the tear-down.
    if (c.kind == sim::Kind::Thread) plat::WaitForObject(third.h, plat::kInfinite);
  }
}

// ---------------------------------------------------------------- mutexes

TEST_F(SimKernel, MutexIsRecursiveAndOnlyItsOwnerReleasesIt) {
  Owned m(plat::CreateMutexObject());
  // Two waits by the same thread raise the hold count to 2, so two releases are needed before
  // another thread can get the mutex.
  ASSERT_EQ(plat::WaitForObject(m.h, 0), plat::kWaitSignalled);
  ASSERT_EQ(plat::WaitForObject(m.h, 0), plat::kWaitSignalled);

  // Another thread can neither take nor release it.
  RunOnSimThread([&] {
    // A time-out of 10 and not infinite: the test thread holds the mutex while it waits for this
    // thread, so an endless wait would block both.
    EXPECT_EQ(plat::WaitForObject(m.h, 10), plat::kWaitTimedOut);
    EXPECT_FALSE(plat::ReleaseMutexObject(m.h));
    EXPECT_EQ(plat::LastError(), plat::err::kNotOwner);
  });

  EXPECT_TRUE(plat::ReleaseMutexObject(m.h));
  // The hold count has gone from 2 to 1, which still keeps other threads out.
  RunOnSimThread([&] { EXPECT_EQ(plat::WaitForObject(m.h, 10), plat::kWaitTimedOut); });
  EXPECT_TRUE(plat::ReleaseMutexObject(m.h));
  EXPECT_FALSE(plat::ReleaseMutexObject(m.h));  // one release too many
  EXPECT_EQ(plat::LastError(), plat::err::kNotOwner);
  RunOnSimThread([&] {
    EXPECT_EQ(plat::WaitForObject(m.h, 0), plat::kWaitSignalled);
    // Without this release the thread would end as the owner and leave the mutex abandoned.
    EXPECT_TRUE(plat::ReleaseMutexObject(m.h));
  });
}

// Shared by the test thread and the thread it starts. It lives in one pass of the test's loop,
// which waits for the thread to end before the pass is over.
struct AbandonProbe {
  plat::Handle mutex;
  plat::Handle blocker;  // an event never signalled
  // Set once the thread holds the mutex. It is atomic because the test thread polls it meanwhile.
  std::atomic<bool> owns{false};
};

TEST_F(SimKernel, MutexOfAnEndedOwnerGivesAbandonedOnceToTheNextWaiter) {
  enum class End { Returns, EndsItself, IsTerminated };
  // The mutex must be given up in the same way however its owner ends: by returning, by ending
  // itself or by being terminated from outside.
  for (End how : {End::Returns, End::EndsItself, End::IsTerminated}) {
    SCOPED_TRACE(static_cast<int>(how));
    Owned m(plat::CreateMutexObject());
    Owned blocker(plat::CreateEventObject(true, false));
    AbandonProbe probe{m.h, blocker.h};
    plat::ThreadProc proc = nullptr;
    switch (how) {
      case End::Returns:
        proc = [](void* p) -> uint32_t {
          auto* pr = static_cast<AbandonProbe*>(p);
          plat::WaitForObject(pr->mutex, plat::kInfinite);
          // Held twice and never released: the end of the thread must drop the whole hold count.
          // If it took off only one, the wait of the test thread would time out.
          plat::WaitForObject(pr->mutex, plat::kInfinite);  // held twice
          return 1;
        };
        break;
      case End::EndsItself:
        proc = [](void* p) -> uint32_t {
          auto* pr = static_cast<AbandonProbe*>(p);
          plat::WaitForObject(pr->mutex, plat::kInfinite);
          // Does not return, so the routine needs no return statement after it.
          plat::EndCurrentThread(2);
        };
        break;
      case End::IsTerminated:
        proc = [](void* p) -> uint32_t {
          auto* pr = static_cast<AbandonProbe*>(p);
          plat::WaitForObject(pr->mutex, plat::kInfinite);
          // Set after the mutex is taken, since the test terminates the thread as soon as it sees
          // the flag. Set earlier, the thread could end without owning the mutex, and the next
          // wait would report a normal signal instead of an abandoned mutex.
          pr->owns = true;
          // Keeps the thread alive until it is terminated; the return below is not reached.
          plat::WaitForObject(pr->blocker, plat::kInfinite);
          return 3;
        };
        break;
    }
    Owned t(plat::StartThread(proc, &probe, false, nullptr));
    ASSERT_TRUE(plat::IsValid(t.h));
    // The other two kinds end without help, so only this one is terminated, and not before it owns
    // the mutex.
    if (how == End::IsTerminated) {
      WaitUntil(probe.owns);
      ASSERT_TRUE(plat::TerminateThreadObject(t.h, 9));
    }
    ASSERT_EQ(plat::WaitForObject(t.h, 10000), plat::kWaitSignalled);

    // Abandoned is a successful wait with a warning: the caller gets the mutex as well as the news
    // that its former owner ended without releasing it.
    EXPECT_EQ(plat::WaitForObject(m.h, 1000), plat::kWaitAbandoned);
    EXPECT_TRUE(plat::ReleaseMutexObject(m.h));  // the waiter owns it now
    // A normal signal here shows that the abandoned mark was cleared by the wait that reported it.
    EXPECT_EQ(plat::WaitForObject(m.h, 0), plat::kWaitSignalled);  // only once
    EXPECT_TRUE(plat::ReleaseMutexObject(m.h));
  }
}

// ---------------------------------------------------------------- semaphores, events

TEST_F(SimKernel, SemaphoreRefusesReleasesBeyondItsMaximumAndKeepsItsCount) {
  // The count starts at 1 with a maximum of 2. One release makes it 2, and the next is refused.
  // The two waits that then succeed and the third that times out prove that the refused releases
  // left the count at 2.
  Owned s(plat::CreateSemaphoreObject(1, 2));
  EXPECT_TRUE(plat::ReleaseSemaphoreObject(s.h, 1));  // 2 of 2
  EXPECT_FALSE(plat::ReleaseSemaphoreObject(s.h, 1));
  EXPECT_EQ(plat::LastError(), plat::err::kTooManyPosts);
  // Releasing zero units is a bad parameter, a different error from going over the maximum.
  EXPECT_FALSE(plat::ReleaseSemaphoreObject(s.h, 0));
  EXPECT_EQ(plat::LastError(), plat::err::kInvalidParameter);
  EXPECT_EQ(plat::WaitForObject(s.h, 0), plat::kWaitSignalled);
  EXPECT_EQ(plat::WaitForObject(s.h, 0), plat::kWaitSignalled);
  EXPECT_EQ(plat::WaitForObject(s.h, 0), plat::kWaitTimedOut);
  // The count is 0 here, and 3 units exceed the maximum of 2. The release must not add the two
  // that would fit, so the wait after it still finds nothing.
  EXPECT_FALSE(plat::ReleaseSemaphoreObject(s.h, 3));  // all or nothing
  EXPECT_EQ(plat::WaitForObject(s.h, 0), plat::kWaitTimedOut);

  // An initial count above the maximum, a negative initial count and a maximum of zero are refused
  // at creation.
  for (auto [initial, maximum] : {std::pair{2, 1}, {-1, 1}, {0, 0}}) {
    EXPECT_EQ(plat::CreateSemaphoreObject(initial, maximum), nullptr);
    EXPECT_EQ(plat::LastError(), plat::err::kInvalidParameter);
  }
}

TEST_F(SimKernel, ManualResetEventStaysSignalledAutoResetReleasesOneWaiter) {
  Owned manual(plat::CreateEventObject(true, false));
  EXPECT_EQ(plat::WaitForObject(manual.h, 0), plat::kWaitTimedOut);
  ASSERT_TRUE(plat::SignalEvent(manual.h));
  EXPECT_EQ(plat::WaitForObject(manual.h, 0), plat::kWaitSignalled);
  // The second wait succeeds too, because a wait does not consume the signal of a manual-reset
  // event. It lasts until the explicit reset below.
  EXPECT_EQ(plat::WaitForObject(manual.h, 0), plat::kWaitSignalled);
  ASSERT_TRUE(plat::ResetEventObject(manual.h));
  EXPECT_EQ(plat::WaitForObject(manual.h, 0), plat::kWaitTimedOut);

  // Created signalled: the first wait takes the signal and thereby resets the event, so the second
  // one times out.
  Owned automatic(plat::CreateEventObject(false, true));
  EXPECT_EQ(plat::WaitForObject(automatic.h, 0), plat::kWaitSignalled);
  EXPECT_EQ(plat::WaitForObject(automatic.h, 0), plat::kWaitTimedOut);

  Owned mutex(plat::CreateMutexObject());
  // The handle is open but names a mutex. A wrong kind of object is reported with the same error
  // as an unknown handle.
  EXPECT_FALSE(plat::SignalEvent(mutex.h));
  EXPECT_EQ(plat::LastError(), plat::err::kInvalidHandle);
}

TEST_F(SimKernel, SignalWakesABlockedWaiter) {
  Owned e(plat::CreateEventObject(false, false));
  // The marker stays in place until the wait returns, so finding it after the pause shows that the
  // waiter has not come back early.
  std::atomic<uint32_t> result{0xDEAD};
  // A plain std::thread, so this also covers waits by threads that were not started through the
  // seam.
  std::thread waiter([&] { result = plat::WaitForObject(e.h, plat::kInfinite); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result.load(), 0xDEADu);
  plat::SignalEvent(e.h);
  waiter.join();
  EXPECT_EQ(result.load(), plat::kWaitSignalled);
}

// A change wakes only the waits it can satisfy: one for an auto-reset event, a
// semaphore unit or a released mutex, all for a manual-reset event. Each of
// three blocked waiters must wake exactly once, when its wait is satisfied.
TEST_F(SimKernel, ChangeWakesOnlyTheWaitsItCanSatisfy) {
  struct Case {
    const char* name;
    std::function<plat::Handle()> create;     // not signalled
    std::function<void(plat::Handle)> release;  // from the test thread
    // For the mutex this is 3 although a release admits a single waiter: each waiter passes the
    // mutex on, so the one release by the test thread runs through the whole queue.
    int servedByFirstRelease;  // waiters done after the first release
    bool waiterReleasesMutex;  // each waiter hands the mutex on
  };
  const Case cases[] = {
      {"auto-reset event", [] { return plat::CreateEventObject(false, false); },
       [](plat::Handle h) { plat::SignalEvent(h); }, 1, false},
      {"manual-reset event", [] { return plat::CreateEventObject(true, false); },
       [](plat::Handle h) { plat::SignalEvent(h); }, 3, false},
      {"semaphore", [] { return plat::CreateSemaphoreObject(0, 3); },
       [](plat::Handle h) { plat::ReleaseSemaphoreObject(h, 1); }, 1, false},
      {"semaphore, two units", [] { return plat::CreateSemaphoreObject(0, 3); },
       [](plat::Handle h) { plat::ReleaseSemaphoreObject(h, 2); }, 2, false},
      {"mutex",
       [] {
         // The mutex is taken by the thread that creates it, which here is the test thread. The
         // release below has to come from that same thread, since only the owner may release.
         plat::Handle m = plat::CreateMutexObject();
         plat::WaitForObject(m, 0);  // owned by the test thread
         return m;
       },
       [](plat::Handle h) { plat::ReleaseMutexObject(h); }, 3, true},
  };
  constexpr int kWaiters = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owned object(c.create());
    std::atomic<int> done{0};
    uint32_t results[kWaiters] = {};
    uint64_t wakeUps[kWaiters] = {};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&, i] {
        // The counter belongs to the thread as a whole, so the difference around the wait gives
        // the wake-ups of this wait alone.
        const uint64_t before = sim::WakeUpsOfCurrentThread();
        results[i] = plat::WaitForObject(object.h, plat::kInfinite);
        wakeUps[i] = sim::WakeUpsOfCurrentThread() - before;
        // Must come before the thread ends. Otherwise the next waiter would be told that the mutex
        // was abandoned.
        if (c.waiterReleasesMutex) plat::ReleaseMutexObject(object.h);
        // Counted last, so a waiter that counts as done has already stored its results and handed
        // on the mutex.
        ++done;
      });
    }
    while (sim::QueuedWaits(object.h) < kWaiters) std::this_thread::yield();
    // The loop above has made sure that all three waits are queued. A waiter arriving after the
    // release could find the object signalled, never block, and so report no wake-up instead of
    // one.
    c.release(object.h);
    while (done.load() < c.servedByFirstRelease) std::this_thread::yield();
    // For the semaphore released by two units, 3 - 2 = 1 wait is still queued; for the auto-reset
    // event 3 - 1 = 2 are. The manual-reset event and the mutex leave none.
    EXPECT_EQ(sim::QueuedWaits(object.h), static_cast<size_t>(kWaiters - c.servedByFirstRelease));
    EXPECT_EQ(done.load(), c.servedByFirstRelease);
    // Serves the remaining waiters one release at a time and lets done move before the next
    // release. Signals sent to an auto-reset event faster than waiters take them would merge into
    // one and leave a waiter blocked. With two units per release, the second release adds 2 for
    // the one waiter left, which stays within the maximum of 3.
    while (done.load() < kWaiters) {
      const int before = done.load();
      c.release(object.h);
      while (done.load() == before) std::this_thread::yield();
    }
    for (auto& t : waiters) t.join();
    for (int i = 0; i < kWaiters; ++i) {
      EXPECT_EQ(results[i], plat::kWaitSignalled) << "waiter " << i;
      // More than one would mean that a waiter was woken for a change that could not satisfy it
      // and had to go back to waiting.
      EXPECT_EQ(wakeUps[i], 1u) << "waiter " << i;
    }
  }
}

// ---------------------------------------------------------------- time

TEST_F(SimKernel, WaitTimeOutsAndSleepsRunInVirtualTime) {
  sim::SetTimeScale(100);
  Owned e(plat::CreateEventObject(true, false));

  // The same stretch is measured on the real steady clock and on the virtual tick count.
  const auto realStart = Clock::now();
  const uint32_t t0 = plat::TickCount();
  EXPECT_EQ(plat::WaitForObject(e.h, 1000), plat::kWaitTimedOut);
  const uint32_t t1 = plat::TickCount();
  plat::SleepMs(3000);
  const uint32_t t2 = plat::TickCount();
  const auto realMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - realStart).count();

  // Virtual time is checked from below only: a scheduling delay of 1 real ms already adds 100
  // virtual ms at this scale.
  EXPECT_GE(t1 - t0, 1000u);
  EXPECT_GE(t2 - t1, 3000u);
  // 4000 virtual ms at scale 100 are 40 real ms; far less than unscaled time.
  EXPECT_LT(realMs, 2000);
}

TEST_F(SimKernel, ChangingTheScaleReplansARunningWait) {
  Owned e(plat::CreateEventObject(true, false));
  std::atomic<uint32_t> result{0xDEAD};
  const auto realStart = Clock::now();
  const uint32_t t0 = plat::TickCount();
  // The wait begins before the scale changes. If it kept the real deadline worked out at its
  // start, the join below would take far longer than the five seconds allowed at the end.
  std::thread waiter([&] { result = plat::WaitForObject(e.h, 60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  sim::SetTimeScale(10000);  // 60 virtual seconds are now 6 real ms
  waiter.join();
  EXPECT_EQ(result.load(), plat::kWaitTimedOut);
  EXPECT_GE(plat::TickCount() - t0, 60000u);
  EXPECT_LT(Clock::now() - realStart, std::chrono::seconds(5));
}

TEST_F(SimKernel, TickCountWrapsAndTimeOfDayFollowsVirtualTime) {
  sim::SetTimeScale(100);
  // This is 256 ms before the 32-bit count wraps. After a sleep of 500 ms it stands at 500 - 256 =
  // 244 or a little more, well under 0x1000. The unsigned difference t1 - t0 still gives the
  // elapsed 500.
  sim::SetTickCount(0xFFFFFF00u);
  // 100 ms before midnight, so the same sleep of 500 ms leads to 00:00:00.400 or slightly later.
  sim::SetLocalTimeOfDay(23, 59, 59, 900);
  const uint32_t t0 = plat::TickCount();
  plat::SleepMs(500);
  const uint32_t t1 = plat::TickCount();
  EXPECT_LT(t1, 0x1000u);  // wrapped
  EXPECT_GE(t1 - t0, 500u);
  const plat::TimeOfDay now = plat::LocalTimeOfDay();
  EXPECT_EQ(now.hour, 0);
  EXPECT_EQ(now.minute, 0);
  EXPECT_EQ(now.second, 0);
  EXPECT_GE(now.millisecond, 400);
}

// ---------------------------------------------------------------- threads

TEST_F(SimKernel, ThreadReportsStillActiveThenItsResultAndIsSignalledWhenDone) {
  Owned go(plat::CreateEventObject(true, false));
  const size_t live = sim::LiveThreadCount();
  const size_t threadHandles = sim::OpenHandleCount(sim::Kind::Thread);
  uint32_t id = 0;
  Owned t(plat::StartThread(
      [](void* p) -> uint32_t {
        // The parameter is the event handle itself, so the thread stays alive until the test
        // signals go.
        plat::WaitForObject(p, plat::kInfinite);
        return 77;
      },
      go.h, false, &id));
  ASSERT_TRUE(plat::IsValid(t.h));
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, plat::CurrentThreadId());
  uint32_t code = 0;
  ASSERT_TRUE(plat::GetThreadExitCode(t.h, &code));
  // Certain at this point, because the thread cannot get past its wait before go is signalled.
  EXPECT_EQ(code, plat::kStillActive);
  EXPECT_EQ(plat::WaitForObject(t.h, 20), plat::kWaitTimedOut);
  EXPECT_EQ(sim::LiveThreadCount(), live + 1);

  plat::SignalEvent(go.h);
  ASSERT_EQ(plat::WaitForObject(t.h, 10000), plat::kWaitSignalled);
  ASSERT_TRUE(plat::GetThreadExitCode(t.h, &code));
  EXPECT_EQ(code, 77u);
  // The thread is no longer live once it has ended, while its handle stays open and can still be
  // asked for the exit code.
  EXPECT_EQ(sim::LiveThreadCount(), live);
  EXPECT_EQ(sim::OpenHandleCount(sim::Kind::Thread), threadHandles + 1);  // until closed
}

TEST_F(SimKernel, SuspendedThreadRunsOnlyWhenResumed) {
  // Static because the start routine cannot capture anything, and set to false below so that a
  // repeated run of the test does not see the old value.
  static std::atomic<bool> ran;
  ran = false;
  Owned t(plat::StartThread(
      [](void*) -> uint32_t {
        ran = true;
        return 5;
      },
      nullptr, true, nullptr));
  // Gives a thread that wrongly started to run at once the time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ran.load());
  ASSERT_TRUE(plat::ResumeStartedThread(t.h));
  ASSERT_EQ(plat::WaitForObject(t.h, 10000), plat::kWaitSignalled);
  EXPECT_TRUE(ran.load());
}

TEST_F(SimKernel, LastErrorBelongsToEachThread) {
  RunOnSimThread([] { EXPECT_EQ(plat::LastError(), 0u); });  // a new thread starts clean
  plat::SetLastErrorCode(1234);
  // The other thread sets and reads its own code, 99; the 1234 of this thread must survive that.
  std::thread other([] {
    plat::SetLastErrorCode(99);
    EXPECT_EQ(plat::LastError(), 99u);
  });
  other.join();
  EXPECT_EQ(plat::LastError(), 1234u);
}

// What a thread ended by force leaves: nothing after the point where it was
// stopped runs, and (as on Windows) the destructors of its frames do not run.
struct TerminateProbe {
  plat::Handle mutex;
  plat::Handle never;  // an event nobody signals
  // Set when the thread owns the mutex and is about to enter the call in which it will be stopped.
  std::atomic<bool> inside{false};
  std::atomic<bool> after{false};
  std::atomic<int> destructors{0};
};

struct CountsDestruction {
  // Refers to a counter that must outlive the thread's frame. Here it sits in a probe owned by the
  // test.
  std::atomic<int>& count;
  ~CountsDestruction() { ++count; }
};

TEST_F(SimKernel, ForcedEndStopsAThreadInsideAnySeamCallBeforeItReturns) {
  using Body = void (*)(TerminateProbe&);
  struct Case {
    const char* name;
    Body body;
  };
  const Case cases[] = {
      {"blocked in a wait", [](TerminateProbe& p) { plat::WaitForObject(p.never, plat::kInfinite); }},
      {"in an alertable wait",
       [](TerminateProbe& p) { plat::WaitForObjectAlertable(p.never, plat::kInfinite); }},
      {"sleeping", [](TerminateProbe&) { plat::SleepMs(100000000); }},
      {"calling the seam in a loop",
       [](TerminateProbe&) {
         // Never blocks, so there is no wait to interrupt: the thread has to be stopped at one of
         // these seam calls.
         for (;;) plat::TickCount();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owned m(plat::CreateMutexObject());
    Owned never(plat::CreateEventObject(true, false));
    TerminateProbe probe{m.h, never.h};
    // The start routine captures nothing and its parameter is already the probe, so the body
    // reaches it through a static, written before the thread starts.
    static Body body;
    body = c.body;
    const size_t live = sim::LiveThreadCount();
    Owned t(plat::StartThread(
        [](void* p) -> uint32_t {
          auto& pr = *static_cast<TerminateProbe*>(p);
          // In scope during the whole body. If the forced end unwound the stack, or the routine
          // returned, its destructor would raise the count above 0.
          CountsDestruction guard{pr.destructors};
          plat::WaitForObject(pr.mutex, plat::kInfinite);
          pr.inside = true;
          body(pr);
          pr.after = true;
          return 1;
        },
        &probe, false, nullptr));
    WaitUntil(probe.inside);
    // The flag is set just before the body runs, so this pause gives the thread time to get into
    // the wait, the sleep or the loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const size_t forcedBefore = sim::ForcedThreadEndCount();
    ASSERT_TRUE(plat::TerminateThreadObject(t.h, 42));
    EXPECT_EQ(sim::ForcedThreadEndCount(), forcedBefore + 1);
    // Already ended when the call returns.
    EXPECT_EQ(plat::WaitForObject(t.h, 0), plat::kWaitSignalled);
    uint32_t code = 0;
    ASSERT_TRUE(plat::GetThreadExitCode(t.h, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(sim::LiveThreadCount(), live);
    EXPECT_FALSE(probe.after.load());
    EXPECT_EQ(probe.destructors.load(), 0);
    // Shows that a forced end gives up the mutexes of the thread, just as a normal end does.
    EXPECT_EQ(plat::WaitForObject(m.h, 0), plat::kWaitAbandoned);
    plat::ReleaseMutexObject(m.h);

    // A second forced end of the ended thread fails, keeps the exit code and
    // is not counted.
    EXPECT_FALSE(plat::TerminateThreadObject(t.h, 43));
    EXPECT_EQ(plat::LastError(), plat::err::kAccessDenied);
    EXPECT_EQ(sim::ForcedThreadEndCount(), forcedBefore + 1);
    ASSERT_TRUE(plat::GetThreadExitCode(t.h, &code));
    EXPECT_EQ(code, 42u);
  }
}

TEST_F(SimKernel, ThreadsEndingThemselvesSkipTheRestOfTheirCode) {
  struct Self {
    // Atomic because the test thread writes it and the started thread reads it.
    std::atomic<plat::Handle> handle{nullptr};
    std::atomic<bool> after{false};
    std::atomic<int> destructors{0};
  };
  using Proc = plat::ThreadProc;
  const std::pair<Proc, uint32_t> cases[] = {
      {[](void* p) -> uint32_t {
         auto& s = *static_cast<Self*>(p);
         CountsDestruction guard{s.destructors};
         plat::EndCurrentThread(5);
       },
       5},
      {[](void* p) -> uint32_t {
         auto& s = *static_cast<Self*>(p);
         CountsDestruction guard{s.destructors};
         // Ending oneself through one's own handle must not return either. The exit code is then
         // the 6 given here, not the 1 returned below, and after stays false.
         plat::TerminateThreadObject(s.handle.load(), 6);
         s.after = true;
         return 1;
       },
       6},
  };
  for (const auto& [proc, expected] : cases) {
    Self self;
    // Started suspended so that the handle can be stored in self before the thread reads it. A
    // thread running at once could still load null.
    Owned t(plat::StartThread(proc, &self, true, nullptr));
    self.handle = t.h;
    plat::ResumeStartedThread(t.h);
    ASSERT_EQ(plat::WaitForObject(t.h, 10000), plat::kWaitSignalled);
    uint32_t code = 0;
    plat::GetThreadExitCode(t.h, &code);
    EXPECT_EQ(code, expected);
    EXPECT_FALSE(self.after.load());
    EXPECT_EQ(self.destructors.load(), 0);
  }
}

TEST_F(SimKernel, ForcedEndInsideMachineCodeWaitsForTheOuterSeamCall) {
  // Machine code nesting plat:: calls: the inner sleep gives up early, the
  // code after it still runs, and the thread ends at the next seam entry.
  static std::atomic<bool> inside, resumed, after;
  inside = resumed = after = false;
  Owned t(plat::StartThread(
      [](void*) -> uint32_t {
        {
          // While this object lives, a forced end does not stop the thread inside a seam call. It
          // only cuts the sleep below short.
          sim::detail::NoCheckpointScope nested;
          inside = true;
          plat::SleepMs(100000000);
          resumed = true;
        }
        // The first seam call after the scope has closed. The thread ends here, so the next line
        // does not run.
        plat::TickCount();
        after = true;
        return 1;
      },
      nullptr, false, nullptr));
  WaitUntil(inside);
  ASSERT_TRUE(plat::TerminateThreadObject(t.h, 4));
  // Can be checked right away, because the terminating call returns only after the thread has
  // ended. It therefore also had to wait for the rest of the nested block.
  EXPECT_TRUE(resumed.load());
  EXPECT_FALSE(after.load());
  uint32_t code = 0;
  plat::GetThreadExitCode(t.h, &code);
  EXPECT_EQ(code, 4u);
}

TEST_F(SimKernel, SuspendedThreadEndedByForceNeverRuns) {
  static std::atomic<bool> ran;
  ran = false;
  Owned t(plat::StartThread(
      [](void*) -> uint32_t {
        ran = true;
        return 0;
      },
      nullptr, true, nullptr));
  // The thread has not begun its routine and is never resumed, so there is no seam call at which
  // it could be stopped. The forced end must still give it the exit code 8.
  ASSERT_TRUE(plat::TerminateThreadObject(t.h, 8));
  uint32_t code = 0;
  plat::GetThreadExitCode(t.h, &code);
  EXPECT_EQ(code, 8u);
  EXPECT_FALSE(ran.load());
}

// ---------------------------------------------------------------- completion routines

TEST_F(SimKernel, QueuedRoutineRunsOnlyInAnAlertableWaitOfItsThread) {
  Owned never(plat::CreateEventObject(true, false));
  Owned set(plat::CreateEventObject(true, true));
  RunOnSimThread([&] {
    // The thread queues the routine to itself. A plain int is enough for the count, as the routine
    // runs on this same thread.
    auto self = sim::detail::CurrentThreadShared();
    int runs = 0;
    sim::detail::QueueApc(self, [&] { ++runs; });
    // An ordinary wait leaves the queued routine alone and runs to its time-out.
    EXPECT_EQ(plat::WaitForObject(never.h, 10), plat::kWaitTimedOut);
    EXPECT_EQ(runs, 0);
    // A signalled object is reported first; the routine waits for the next wait.
    EXPECT_EQ(plat::WaitForObjectAlertable(set.h, 10), plat::kWaitSignalled);
    EXPECT_EQ(runs, 0);
    // The event is never signalled and the time-out is infinite, so this wait can return only
    // because of the queued routine.
    EXPECT_EQ(plat::WaitForObjectAlertable(never.h, plat::kInfinite), plat::kWaitIoCompletion);
    EXPECT_EQ(runs, 1);
    // The routine was taken off the queue when it ran: a further alertable wait finds nothing to
    // run and times out.
    EXPECT_EQ(plat::WaitForObjectAlertable(never.h, 10), plat::kWaitTimedOut);
  });
}

TEST_F(SimKernel, RoutineQueuedFromAnotherThreadWakesAnAlertableWait) {
  Owned never(plat::CreateEventObject(true, false));
  // Publishes the address of state after it has been filled, so the queuer does not touch the
  // shared pointer before it is ready. Both live in the test's frame, which joins the queuer
  // before it ends.
  std::atomic<std::shared_ptr<sim::detail::ThreadState>*> target{nullptr};
  std::shared_ptr<sim::detail::ThreadState> state;
  std::atomic<int> runs{0};
  std::thread queuer([&] {
    while (target.load() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Gives the other thread time to enter its wait. Were the routine queued a little too early,
    // the wait would still find it and return the same result, so the test does not depend on this
    // pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sim::detail::QueueApc(*target.load(), [&] { ++runs; });
  });
  RunOnSimThread([&] {
    state = sim::detail::CurrentThreadShared();
    target = &state;
    EXPECT_EQ(plat::WaitForObjectAlertable(never.h, 10000), plat::kWaitIoCompletion);
  });
  queuer.join();
  EXPECT_EQ(runs.load(), 1);
}

// ---------------------------------------------------------------- fault scopes

// Reads through the pointer inside a scope; true when the fault was caught.
bool ReadCaught(const volatile int* p) {
  // The scope has to be in place before the catch point is set, and its destructor removes it on
  // both ways out of the function.
  plat::FaultScope scope;
  // Gives 0 when first passed. A fault inside the scope jumps back here with another value, so the
  // code then goes on after the block. The volatile pointer keeps the compiler from dropping a
  // read whose value is unused.
  if (PLAT_FAULT_CATCH_POINT(scope) == 0) {
    (void)*p;
    return false;
  }
  return true;
}

struct BadPage {
  // The address range is mapped but allows no access, so reading it is certain to fault.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ~BadPage() { munmap(page, 4096); }
};

TEST_F(SimKernel, FaultScopeCatchesBadReadsOfItsOwnThreadOnly) {
  BadPage bad;
  ASSERT_NE(bad.page, MAP_FAILED);
  // Two kinds of bad address: a page that exists but refuses reads, and a low address where
  // normally nothing is mapped.
  const volatile int* pointers[] = {
      static_cast<const volatile int*>(bad.page),
      reinterpret_cast<const volatile int*>(uintptr_t{16}),  // near null
  };

  // Another thread sits inside its own scope the whole time.
  std::atomic<bool> otherInScope{false};
  std::atomic<bool> release{false};
  // Receives the value seen at the catch point: 0 if the thread passed it normally, another value
  // if a fault had made it jump there. The -1 means that it has not finished.
  std::atomic<int> otherCatchValue{-1};
  std::thread other([&] {
    plat::FaultScope scope;
    const int value = PLAT_FAULT_CATCH_POINT(scope);
    if (value == 0) {
      otherInScope = true;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    otherCatchValue = value;
  });
  WaitUntil(otherInScope);

  for (const volatile int* p : pointers) {
    EXPECT_TRUE(ReadCaught(p));
  }
  int fine = 5;
  // A good read must not count as caught, also right after two real faults.
  EXPECT_FALSE(ReadCaught(&fine));

  release = true;
  other.join();
  EXPECT_EQ(otherCatchValue.load(), 0);  // never jumped into
}

TEST_F(SimKernel, NestedFaultScopesCatchInTheInnermostAndUnlinkOnExit) {
  BadPage bad;
  const volatile int* p = static_cast<const volatile int*>(bad.page);
  int innerCaught = 0;
  int outerCaught = 0;
  {
    // The first read jumps to the inner catch point and raises innerCaught to 1. The inner scope
    // then ends and unlinks itself, so the second read jumps to the outer catch point and raises
    // outerCaught to 1.
    plat::FaultScope outer;
    if (PLAT_FAULT_CATCH_POINT(outer) == 0) {
      {
        plat::FaultScope inner;
        if (PLAT_FAULT_CATCH_POINT(inner) == 0) {
          (void)*p;
        } else {
          ++innerCaught;
        }
      }
      (void)*p;  // the inner scope is gone: the outer one catches this
    } else {
      ++outerCaught;
    }
  }
  EXPECT_EQ(innerCaught, 1);
  EXPECT_EQ(outerCaught, 1);
}

// The same kinds of fault the Windows backend catches: each turns into a jump
// back to the scope, and a later scope works as before.
enum class FaultKind { IntegerDivideByZero, IllegalInstruction, PrivilegedInstruction, BusError,
                       FloatDivideByZero, RaisedBySoftware };

// A page of a file mapped past the file's end: touching it is a bus error.
struct PastEndOfFile {
  PastEndOfFile() {
    // A new temporary file is empty, so its whole first page lies past the end. Mapping it
    // succeeds and the fault comes only on reading. With even one byte in the file, the rest of
    // the page would read as zeros.
    file = tmpfile();
    page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(file), 0);
  }
  ~PastEndOfFile() {
    munmap(page, 4096);
    fclose(file);
  }
  FILE* file = nullptr;
  void* page = MAP_FAILED;
};

// The division by zero is meant: the undefined-behaviour sanitizer would
// stop it before the processor traps.
__attribute__((noinline, no_sanitize("undefined"))) void Provoke(FaultKind kind, void* busPage) {
  switch (kind) {
    case FaultKind::IntegerDivideByZero: {
      volatile int seven = 7;  // both unknown, so that a real division is made
      volatile int zero = 0;
      volatile int quotient = seven / zero;
      (void)quotient;
      break;
    }
    case FaultKind::IllegalInstruction:
      __builtin_trap();
      break;
    case FaultKind::PrivilegedInstruction:
#if defined(__x86_64__) || defined(__i386__)
      // Only the kernel may execute this instruction, so in a user process the processor refuses
      // it and raises a fault.
      __asm__ __volatile__("hlt");
#else
      __builtin_trap();
#endif
      break;
    case FaultKind::BusError:
      (void)*static_cast<const volatile int*>(busPage);
      break;
    case FaultKind::FloatDivideByZero: {
      // By default this division quietly gives infinity. The exception has to be enabled first for
      // the processor to trap.
      feenableexcept(FE_DIVBYZERO);
      volatile double zero = 0.0;
      volatile double quotient = 1.0 / zero;
      (void)quotient;
      break;
    }
    case FaultKind::RaisedBySoftware:
      // No instruction faults here: the signal is sent by the calling thread to itself, and the
      // scope must catch it all the same.
      raise(SIGFPE);
      break;
  }
}

bool CaughtIn(FaultKind kind, void* busPage) {
  // A separate function gives each kind of fault a fresh scope, which is gone again before the
  // next kind is tried.
  plat::FaultScope scope;
  if (PLAT_FAULT_CATCH_POINT(scope) == 0) {
    Provoke(kind, busPage);
    return false;
  }
  return true;
}

TEST_F(SimKernel, FaultScopeCatchesEveryKindOfFaultAThreadCanSurvive) {
  PastEndOfFile busy;
  ASSERT_NE(busy.page, MAP_FAILED);
  const struct {
    const char* name;
    FaultKind kind;
  } cases[] = {
      {"integer divide by zero", FaultKind::IntegerDivideByZero},
      {"illegal instruction", FaultKind::IllegalInstruction},
      {"privileged instruction", FaultKind::PrivilegedInstruction},
      {"bus error", FaultKind::BusError},
      {"floating-point divide by zero", FaultKind::FloatDivideByZero},
      {"raised by software", FaultKind::RaisedBySoftware},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(CaughtIn(c.kind, busy.page));
    // The jump leaves Provoke without undoing the trap it enabled. Left on, it would make a later
    // floating-point division by zero in this thread trap too. The line below also clears the
    // flags that are already set.
    fedisableexcept(FE_ALL_EXCEPT);
    feclearexcept(FE_ALL_EXCEPT);
  }
  int fine = 5;
  EXPECT_FALSE(ReadCaught(&fine));
}

// A breakpoint belongs to a debugger: the scope leaves it to whoever handles it.
TEST_F(SimKernel, FaultScopeLeavesBreakpointsAlone) {
  // Written from a signal handler, hence the volatile sig_atomic_t; static because the handler
  // cannot capture anything.
  static volatile sig_atomic_t seen = 0;
  struct sigaction recorder {};
  recorder.sa_handler = [](int) { seen = 1; };
  sigemptyset(&recorder.sa_mask);
  struct sigaction previous {};
  // The default action for this signal ends the process, so the test puts in its own handler to
  // record that the signal got through.
  ASSERT_EQ(sigaction(SIGTRAP, &recorder, &previous), 0);
  seen = 0;
  // Volatile so that the value holds across a possible jump back to the catch point.
  volatile bool caught = false;
  {
    plat::FaultScope scope;
    if (PLAT_FAULT_CATCH_POINT(scope) == 0) {
      // Returns normally once the recorder has run, so the else branch is not taken and caught
      // stays false.
      raise(SIGTRAP);
    } else {
      caught = true;
    }
  }
  // The former handler is put back before the checks, so a failing check does not leave the
  // recorder installed.
  sigaction(SIGTRAP, &previous, nullptr);
  EXPECT_FALSE(caught);
  EXPECT_EQ(seen, 1);
}

TEST_F(SimKernel, FaultOutsideEveryScopeKeepsItsUsualEffect) {
  // This style starts the child by running the test program afresh instead of only forking, which
  // suits a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, which is meant to die from the unhandled fault while
  // this process goes on.
  EXPECT_DEATH(
      {
        BadPage bad;
        (void)*static_cast<const volatile int*>(bad.page);
      },
      "");
}

TEST_F(SimKernel, FaultScopeWorksOnSimThreadsToo) {
  BadPage bad;
  const volatile int* p = static_cast<const volatile int*>(bad.page);
  bool caught = false;
  // The result is written by the started thread, and read once RunOnSimThread has waited for that
  // thread to end.
  RunOnSimThread([&] { caught = ReadCaught(p); });
  EXPECT_TRUE(caught);
}

TEST_F(SimKernel, RefusedForcedEndsLeaveTheThreadRunning) {
  static std::atomic<bool> inside;
  inside = false;
  Owned never(plat::CreateEventObject(true, false));
  Owned t(plat::StartThread(
      [](void* e) -> uint32_t {
        inside = true;
        plat::WaitForObject(e, plat::kInfinite);
        return 1;
      },
      never.h, false, nullptr));
  WaitUntil(inside);
  // Arms one refusal. The first attempt uses it up and fails with access denied, and the thread
  // stays blocked in its wait with the exit code still active. The second attempt goes through and
  // sets the code to 3.
  sim::FailThreadTerminations(1);
  EXPECT_FALSE(plat::TerminateThreadObject(t.h, 3));
  EXPECT_EQ(plat::LastError(), plat::err::kAccessDenied);
  uint32_t code = 0;
  ASSERT_TRUE(plat::GetThreadExitCode(t.h, &code));
  EXPECT_EQ(code, plat::kStillActive);
  // Only the injected number is refused.
  ASSERT_TRUE(plat::TerminateThreadObject(t.h, 3));
  ASSERT_TRUE(plat::GetThreadExitCode(t.h, &code));
  EXPECT_EQ(code, 3u);
}

}  // namespace
