// The export guard: faults and exceptions become the fixed result, and the
// locks the body held when a fault passed through it are released.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "frame/guard.h"
#include "frame/locks.h"
#include "platform/kernel.h"
#include "platform/sim/sim.h"

namespace {

int ReadThrough(const volatile int* p) { return *p; }

// The mutex is free when another thread can take it at once, and was not
// abandoned by its owner.
uint32_t WaitFromAnotherThread(plat::Handle mutex) {
  uint32_t result = plat::kWaitFailed;
  std::thread other([&] {
    result = plat::WaitForObject(mutex, 0);
    if (result == plat::kWaitSignalled || result == plat::kWaitAbandoned) {
      plat::ReleaseMutexObject(mutex);
    }
  });
  other.join();
  return result;
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first = plat::CreateMutexObject();
    second = plat::CreateMutexObject();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
  }
  void TearDown() override {
    plat::CloseObject(first);
    plat::CloseObject(second);
  }
  plat::Handle first = nullptr;
  plat::Handle second = nullptr;
};

TEST_F(GuardTest, AFaultGivesTheFixedResultAndReleasesHeldLocks) {
  const size_t depth = qen::HeldLockDepth();
  const uint32_t result = qen::Guarded<uint32_t>("%s.%uTest Exception\n", 7u, [&]() -> uint32_t {
    qen::MutexLock a(first);
    qen::MutexLock b(second);
    qen::MutexLock again(first);  // recursive: taken twice, released twice
    return static_cast<uint32_t>(ReadThrough(reinterpret_cast<const volatile int*>(8)));
  });
  EXPECT_EQ(result, 7u);
  EXPECT_EQ(qen::HeldLockDepth(), depth);
  EXPECT_EQ(WaitFromAnotherThread(first), plat::kWaitSignalled);
  EXPECT_EQ(WaitFromAnotherThread(second), plat::kWaitSignalled);
}

TEST_F(GuardTest, LocksTakenBeforeTheGuardStayHeld) {
  qen::MutexLock outer(first);
  qen::GuardedVoid("%s.%uTest Exception\n", [&] {
    qen::MutexLock inner(second);
    ReadThrough(reinterpret_cast<const volatile int*>(16));
  });
  EXPECT_TRUE(outer.Held());
  EXPECT_EQ(WaitFromAnotherThread(first), plat::kWaitTimedOut);
  EXPECT_EQ(WaitFromAnotherThread(second), plat::kWaitSignalled);
}

TEST_F(GuardTest, AnExceptionUnwindsNormally) {
  const uint16_t result = qen::Guarded<uint16_t>("%s.%uTest Exception\n", 3, [&]() -> uint16_t {
    qen::MutexLock a(first);
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(result, 3);
  EXPECT_EQ(qen::HeldLockDepth(), 0u);
  EXPECT_EQ(WaitFromAnotherThread(first), plat::kWaitSignalled);
}

TEST_F(GuardTest, AnOrdinaryBodyKeepsItsResult) {
  EXPECT_EQ(qen::Guarded<uint32_t>("%s.%uTest Exception\n", 1u, [] { return 42u; }), 42u);
}

TEST_F(GuardTest, AFaultOnOneThreadLeavesAnotherThreadsGuardAlone) {
  std::thread quiet([&] {
    const uint32_t r = qen::Guarded<uint32_t>("%s.%uTest Exception\n", 1u, [&] {
      qen::MutexLock a(second);
      return 0u;
    });
    EXPECT_EQ(r, 0u);
  });
  const uint32_t r = qen::Guarded<uint32_t>("%s.%uTest Exception\n", 9u, [] {
    return static_cast<uint32_t>(ReadThrough(reinterpret_cast<const volatile int*>(4)));
  });
  quiet.join();
  EXPECT_EQ(r, 9u);
}

}  // namespace
