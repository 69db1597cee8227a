// Known printers looked up by threads that are ended by force, while another
// thread enters more printers as discovery does: afterwards every printer is
// found, the exports answer for them, and process detach completes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frame/export.h"
#include "frame/locks.h"
#include "frame/printer_registry.h"
#include "frame/usb_printer.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "platform/sim/sim.h"
#include "../forced_end_support.h"

// Drives the printer registry and the exports from several threads on the simulated machine. The
// test enters four printers itself, then one inserter thread adds the other 196 while groups of
// three lookup threads are started and terminated. The index n gives a printer's place in Shared,
// its handle and its port name, so a thread can work out what to ask for by itself. Once the
// inserter has ended, CheckEveryPrinter and then Detach run on threads of their own with a time
// limit.
extern "C" int32_t QEN_CALL DllMain(void* instance, uint32_t reason, void* reserved);

namespace {

constexpr uint32_t kProcessDetach = 0;
constexpr uint32_t kProcessAttach = 1;
constexpr int kFirstPrinters = 4;
constexpr int kPrinters = 200;
const std::string kDeviceId = "MFG:Quenrix;CMD:QNPAP;MODEL:Laser 5;";

std::string PortNameOf(int n) { return "usb-laser_5(s" + std::to_string(n) + ")"; }
// Runs from 1001 for n = 0 to 1200 for n = 199. Handles rise with n, which the comparison with
// PrintersInKeyOrder relies on.
qen::HBIDI HandleOf(int n) { return static_cast<qen::HBIDI>(1001 + n); }

// The vector is filled before a thread starts and not changed afterwards, so threads read it
// without a lock. It owns the printers; the registry is handed plain pointers.
struct Shared {
  std::vector<std::unique_ptr<qen::UsbPrinter>> printers;
  std::atomic<int> inserted{0};
  std::atomic<int> rounds{0};
};

// What the exports and the read thread do with a known handle.
uint32_t LookUpUntilEnded(void* raw) {
  Shared& s = *static_cast<Shared*>(raw);
  // A thread ended by force runs no destructors, so memory its strings hold at that moment is not
  // freed.
  qentest::IgnoreLeaksOfThisThread();
  for (int n = 0;; n = (n + 1) % kPrinters) {
    ++s.rounds;  // begun: slow builds may end every thread before a round is through
    const qen::HBIDI handle = HandleOf(n);
    NetOpen(handle, nullptr);
    char id[64];
    uint32_t size = sizeof id;
    NetGetDeviceIDString(handle, id, &size);
    uint8_t address[QEN_ADDR_MIN_SIZE];
    NetGetSpecificAddr(handle, address);
    NetStartDoc(handle, 0);
    NetEndDoc(handle);
    {
      // An end inside this block leaves the mutex with a thread that is gone, since MutexLock's
      // destructor does not run.
      qen::MutexLock hold(qen::hmtxDevPortNameMap);
      qen::HBIDI found = 0;
      if (qen::FindPortHandle(qen::devPortNameMap, PortNameOf(n), &found)) {
        qen::validateBidiHandle(found);
      }
    }
    if (qen::UsbPrinter* p = qen::LookUpPrinter(handle)) p->GetSymbName();
  }
}

// Discovery: enters the printers one by one and refreshes the symbolic names
// of those already known.
uint32_t InsertAll(void* raw) {
  Shared& s = *static_cast<Shared*>(raw);
  for (int n = kFirstPrinters; n < kPrinters; ++n) {
    // The codes 1 and 2 tell which insertion was refused; the test reads them as the thread's exit
    // code.
    if (!qen::InsertPrinter(HandleOf(n), s.printers[n].get())) return 1;
    if (!qen::InsertPortRecord(qen::devPortNameMap, PortNameOf(n), HandleOf(n))) return 2;
    // n / 2 is below n, so this printer is already entered: n = 4 takes printer 2, n = 199 takes
    // 99. The name keeps its value but is written while lookups may read it.
    s.printers[n / 2]->SetSymbName(s.printers[n / 2]->GetSymbName());
    ++s.inserted;
    plat::SleepMs(250);
  }
  return 0;
}

struct Check {
  Shared* shared;
  int failures = 0;
};

uint32_t CheckEveryPrinter(void* raw) {
  Check& c = *static_cast<Check*>(raw);
  for (int n = 0; n < kPrinters; ++n) {
    const qen::HBIDI handle = HandleOf(n);
    if (NetOpen(handle, nullptr) != static_cast<uint32_t>(NET_OKAY)) ++c.failures;
    // With no buffer and size 0 the call reports the room it needs: 36 characters of the ID and
    // the terminator, 37.
    uint32_t size = 0;
    if (NetGetDeviceIDString(handle, nullptr, &size) != static_cast<uint32_t>(NET_OKAY) ||
        size != kDeviceId.size() + 1) {
      ++c.failures;
    }
    uint8_t address[QEN_ADDR_MIN_SIZE] = {};
    if (NetGetSpecificAddr(handle, address) != static_cast<uint32_t>(NET_OKAY)) ++c.failures;
    qen::HBIDI found = 0;
    if (!qen::FindPortHandle(qen::devPortNameMap, PortNameOf(n), &found) || found != handle) {
      ++c.failures;
    }
  }
  if (NetOpen(HandleOf(kPrinters), nullptr) != static_cast<uint32_t>(NET_FAIL)) ++c.failures;
  NetShutdown();
  return 0;
}

uint32_t Detach(void*) { return static_cast<uint32_t>(DllMain(nullptr, kProcessDetach, nullptr)); }

// Runs the procedure on a thread of the machine; false when it did not end
// within the given real time.
bool RunBounded(plat::ThreadProc proc, void* argument, int realSeconds, uint32_t* exitCode) {
  plat::Handle t = plat::StartThread(proc, argument, false, nullptr);
  if (t == nullptr) return false;
  // The wait counts simulated milliseconds: 60 real seconds at scale 250 are 15,000,000.
  const uint32_t waited =
      plat::WaitForObject(t, static_cast<uint32_t>(realSeconds * 1000 * sim::TimeScale()));
  if (waited == plat::kWaitSignalled) plat::GetThreadExitCode(t, exitCode);
  plat::CloseObject(t);
  return waited == plat::kWaitSignalled;
}

TEST(RegistryForcedEnd, LookupsEndedByForceLeaveEveryPrinterReachable) {
  ASSERT_TRUE(sim::Reset());
  sim::SetTimeScale(250);
  ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);

  Shared shared;
  for (int n = 0; n < kPrinters; ++n) {
    const std::string serial = "s" + std::to_string(n);
    shared.printers.push_back(std::make_unique<qen::UsbPrinter>(
        "\\\\?\\usb#vid_1234&pid_0001#" + serial + "#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}",
        kDeviceId, serial, "Laser 5"));
    shared.printers.back()->hBidi = HandleOf(n);
    shared.printers.back()->SetHostPortName("USB00" + std::to_string(n % 10));
  }
  for (int n = 0; n < kFirstPrinters; ++n) {
    ASSERT_TRUE(qen::InsertPrinter(HandleOf(n), shared.printers[n].get()));
    ASSERT_TRUE(qen::InsertPortRecord(qen::devPortNameMap, PortNameOf(n), HandleOf(n)));
  }

  plat::Handle inserter = plat::StartThread(InsertAll, &shared, false, nullptr);
  ASSERT_NE(inserter, nullptr);
  std::mt19937 random(11);
  while (plat::WaitForObject(inserter, 0) == plat::kWaitTimedOut) {
    plat::Handle threads[3];
    for (plat::Handle& t : threads) {
      t = plat::StartThread(LookUpUntilEnded, &shared, false, nullptr);
      ASSERT_NE(t, nullptr);
    }
    // Waits 100 to 2099 real microseconds, so the ends fall at different places in the lookup
    // loop. The fixed seed repeats the same delays in each run.
    std::this_thread::sleep_for(std::chrono::microseconds(100 + random() % 2000));
    for (plat::Handle t : threads) {
      EXPECT_TRUE(plat::TerminateThreadObject(t, 9));
      plat::CloseObject(t);
    }
  }
  // Starts at a value InsertAll does not return, so an exit code that was not fetched cannot pass
  // for success.
  uint32_t insertResult = 9;
  plat::GetThreadExitCode(inserter, &insertResult);
  plat::CloseObject(inserter);
  EXPECT_EQ(insertResult, 0u);
  EXPECT_EQ(shared.inserted.load(), kPrinters - kFirstPrinters);
  EXPECT_GT(shared.rounds.load(), 0);

  const std::vector<qen::UsbPrinter*> all = qen::PrintersInKeyOrder();
  ASSERT_EQ(all.size(), static_cast<size_t>(kPrinters));
  for (int n = 0; n < kPrinters; ++n) EXPECT_EQ(all[n], shared.printers[n].get());

  Check check{&shared};
  uint32_t code = 0;
  // On a thread of its own, a lock that is never given back shows as a failed assertion after 60
  // real seconds instead of a test that hangs.
  ASSERT_TRUE(RunBounded(CheckEveryPrinter, &check, 60, &code)) << "the exports do not answer";
  EXPECT_EQ(check.failures, 0);
  ASSERT_TRUE(RunBounded(Detach, nullptr, 60, &code)) << "detach does not complete";
  EXPECT_EQ(code, 1u);
  EXPECT_TRUE(qen::PrintersInKeyOrder().empty());
  EXPECT_TRUE(qen::PortNames(qen::devPortNameMap).empty());
}

}  // namespace
