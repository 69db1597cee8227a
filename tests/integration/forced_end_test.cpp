// Threads ended by force while they call the exports, and many loads in one
// process: the module keeps answering, unloads, and gives back its TLS index.
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "../forced_end_support.h"
#include "../support/printer_lookups.h"
#include "module_fixture.h"
#include "platform/kernel.h"

namespace qentest {
namespace {

int32_t QEN_CALL NoPrinterExpected(QEN_PRINTER*) { return 0; }

// The lowest TLS index that is free now.
uint32_t LowestFreeTlsIndex() {
  const uint32_t index = plat::AllocateTlsIndex();
  if (index != plat::kNoTlsIndex) plat::FreeTlsIndex(index);
  return index;
}

// Calls every export that looks a printer up or takes a module lock.
void CallLockingExports(const Exports& api, uint32_t handle) {
  CallPrinterLookups(api, handle);
  uint8_t packet[9] = {0xA5, 0, 6, 0, 3, 4, 0x20, 0x20, 0x20};
  uint8_t response[64];
  uint16_t responseLength = sizeof response;
  uint16_t status = NPA_QUERY;
  api.NetWrite(handle, packet, sizeof packet, response, &responseLength, 0x42, &status);
  api.NetEnumSpecificPort("usb-none", NoPrinterExpected);
}

struct Caller {
  const Exports* api;
  std::atomic<int> entered{0};  // rounds of calls begun
};

uint32_t CallUntilEnded(void* raw) {
  Caller& caller = *static_cast<Caller*>(raw);
  IgnoreLeaksOfThisThread();
  for (uint32_t handle = kFirstUnknownHandle;; handle = NextUnknownHandle(handle)) {
    ++caller.entered;
    CallLockingExports(*caller.api, handle);
  }
}

struct AnswerCheck {
  const Exports* api;
  bool answered = false;
};

// Every export once, on a thread of the simulated machine, so that a wedged
// lock shows as a time-out of the test instead of a hang.
uint32_t CallEveryExport(void* raw) {
  AnswerCheck& check = *static_cast<AnswerCheck*>(raw);
  const Exports& api = *check.api;
  CallLockingExports(api, 1001);
  bool ok = api.NetGetVersion() == 0x0102;
  ok = ok && api.NetIsAdmin() == 1u && api.NetIsQueueAdmin(0) == 1u;
  ok = ok && api.NetSetInfo(1, 2, 3, 4) == NET_OKAY;
  ok = ok && api.NetExchangeInfo(1, 2, 3, 4, 5, 6, 7) == NET_OKAY;
  ok = ok && api.NetRegisterCallback(nullptr) == NET_OKAY;
  api.NetUnregisterCallback();
  ok = ok && api.NetEnumByUNC(0, 0) == static_cast<uint32_t>(NET_OKAY);
  ok = ok && api.NetGetInfo(1, 1, 0, 0, 0) == NET_OKAY;
  ok = ok && api.NetEnumerate(NoPrinterExpected) == static_cast<uint32_t>(NET_OKAY);
  ok = ok && api.NetEnumSpecific("USB001", NoPrinterExpected) == static_cast<uint32_t>(NET_FAIL);
  ok = ok && api.NetOpen(1001, nullptr) == static_cast<uint32_t>(NET_FAIL);
  api.NetShutdown();
  check.answered = ok;
  return 0;
}

// Seconds of real time as a wait in the machine's virtual time.
uint32_t RealSeconds(int seconds) {
  return static_cast<uint32_t>(seconds * 1000 * sim::TimeScale());
}

TEST_F(ModuleTest, ThreadsEndedByForceInsideExportsLeaveTheModuleWorking) {
  SetLevel(0x01);  // the log's mutex is taken as well
  const uint32_t freeIndexBefore = LowestFreeTlsIndex();
  Load();

  std::mt19937 random(7);
  Caller caller;
  caller.api = &api;
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    const int enteredBefore = caller.entered.load();
    plat::Handle threads[3];
    for (plat::Handle& t : threads) {
      t = plat::StartThread(CallUntilEnded, &caller, false, nullptr);
      ASSERT_NE(t, nullptr);
    }
    // Each thread inside the exports first (slow builds take a while to get
    // there), then ended at a random point.
    for (int spin = 0; spin < 20000 && caller.entered.load() < enteredBefore + 3; ++spin) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 3000));
    for (plat::Handle t : threads) {
      EXPECT_TRUE(plat::TerminateThreadObject(t, 9));
      plat::CloseObject(t);
    }
  }
  EXPECT_GE(caller.entered.load(), 3 * kRounds);

  AnswerCheck check;
  check.api = &api;
  plat::Handle t = plat::StartThread(CallEveryExport, &check, false, nullptr);
  ASSERT_NE(t, nullptr);
  const uint32_t waited = plat::WaitForObject(t, RealSeconds(60));
  plat::CloseObject(t);
  if (waited != plat::kWaitSignalled) {
    module_ = nullptr;  // wedged: unloading would hang as well
    FAIL() << "the exports did not answer after the forced ends";
  }
  EXPECT_TRUE(check.answered);
  Unload();
  EXPECT_EQ(LowestFreeTlsIndex(), freeIndexBefore);
}

TEST_F(ModuleTest, EveryUnloadGivesBackTheTlsIndex) {
  const uint32_t freeIndexBefore = LowestFreeTlsIndex();
  ASSERT_NE(freeIndexBefore, plat::kNoTlsIndex);
  for (int cycle = 0; cycle < 5; ++cycle) {
    Load();
    EXPECT_EQ(api.NetOpen(1001, nullptr), static_cast<uint32_t>(NET_FAIL));
    // The module holds one index while it is loaded.
    EXPECT_NE(LowestFreeTlsIndex(), freeIndexBefore);
    Unload();
    EXPECT_EQ(LowestFreeTlsIndex(), freeIndexBefore) << "cycle " << cycle;
  }
}

}  // namespace
}  // namespace qentest
