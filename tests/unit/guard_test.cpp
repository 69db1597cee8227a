// The export guard: faults and exceptions become the fixed result, and the
// locks the body held when a fault passed through it are released; and the
// exports whose fixed result is NET_OKAY, each faulted inside its body.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "frame/export.h"
#include "frame/guard.h"
#include "frame/locks.h"
#include "frame/log.h"
#include "frame/module_state.h"
#include "frame/printer_registry.h"
#include "frame/usb_printer.h"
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

// ------------------------------------------------------------ stack overflow

// Deep enough to run off any thread's stack; the array keeps each frame real.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == -1) return 0;  // never: keeps the recursion from being infinite
  return Recurse(depth + 1) + frame[0];
}

// With an alternate signal stack, as sanitizers set up, the fault handler could
// run on a stack overflow and would turn it into the guard's result; it must
// leave it alone, as a thread without stack cannot go on.
TEST(GuardStackOverflow, IsLeftAloneAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        static char altStack[64 * 1024];
        stack_t ss{};
        ss.ss_sp = altStack;
        ss.ss_size = sizeof altStack;
        sigaltstack(&ss, nullptr);
        const int r = qen::Guarded<int>("%s.%uTest Exception\n", -5, [] { return Recurse(0); });
        // Only reached when the guard took the overflow.
        std::fprintf(stderr, "guard returned %d\n", r);
        std::_Exit(0);
      },
      "");
}

// ------------------------------------------------------------ the exports

constexpr qen::HBIDI kHandle = 1001;
// Short enough to live inside its string objects: a fault skips their
// destructors, and nothing on the heap is lost with them.
const std::string kDeviceId = "MFG:Q;MDL:L5;";

// Host memory the module may not touch: one page without access.
class NoAccessPage {
 public:
  NoAccessPage()
      : size_(static_cast<size_t>(sysconf(_SC_PAGESIZE))),
        base_(mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~NoAccessPage() { munmap(base_, size_); }
  template <typename T>
  T* As() const {
    return static_cast<T*>(base_);
  }

 private:
  size_t size_;
  void* base_;
};

// One way to make an export fault inside its body, and how it answers
// afterwards, when nothing faults.
struct FaultRow {
  const char* exportName;
  std::function<uint32_t()> faultingCall;
  std::function<void(qen::UsbPrinter&)> workingCall;
};

void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.exportName; }

int32_t QEN_CALL NoPacketCallback(uint32_t, uint8_t*, uint32_t) { return 0; }
int32_t QEN_CALL NoPrinterCallback(QEN_PRINTER*) { return 0; }

// The module's state as attach leaves it, with the log on and one printer in
// the registry.
class GuardedExportTest : public ::testing::TestWithParam<FaultRow> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim::Reset());
    sim::SetTimeScale(200);
    qen::g_dllProcessDetach.store(0);
    for (plat::Handle* m : {&qen::hmtxDevHbidiMap, &qen::hmtxDevPortNameMap,
                            &qen::hmtxRegPortNameMap}) {
      *m = plat::CreateMutexObject();
      ASSERT_NE(*m, nullptr);
    }
    qen::log::g_levelMask.store(qen::log::kTrace);
    ASSERT_TRUE(qen::log::Start());
    // Earlier tests in this process may have registered printers under the
    // same handle.
    qen::FreePrinterSnapshots();
    printer_.hBidi = kHandle;
    printer_.SetHostPortName("USB003");
    ASSERT_TRUE(qen::InsertPrinter(kHandle, &printer_));
  }
  void TearDown() override {
    qen::log::g_levelMask.store(0);
    qen::FreePrinterSnapshots();
    for (plat::Handle* m : {&qen::hmtxDevHbidiMap, &qen::hmtxDevPortNameMap,
                            &qen::hmtxRegPortNameMap}) {
      plat::CloseObject(*m);
      *m = nullptr;
    }
  }
  // Stops the log and returns the lines that name an exception.
  std::vector<std::string> ExceptionLines() {
    qen::log::StopWriterAndFlush();
    std::ifstream in(sim::HostPath("C:\\Qen2kusb.log"), std::ios::binary);
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);) {
      if (line.find("Exception") != std::string::npos) found.push_back(line);
    }
    return found;
  }
  qen::UsbPrinter printer_{"\\\\?\\usb#vid_1234&pid_0001#S1#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}",
                           kDeviceId, "S1", "Laser 5"};
};

TEST_P(GuardedExportTest, AFaultInTheBodyGivesNetOkayAndTheExportWorksOn) {
  const FaultRow& row = GetParam();
  EXPECT_EQ(row.faultingCall(), static_cast<uint32_t>(NET_OKAY));
  EXPECT_FALSE(sim::InjectedFaultPending()) << "the body did not reach the faulting call";
  EXPECT_EQ(qen::HeldLockDepth(), 0u);
  for (plat::Handle m : {qen::hmtxDevHbidiMap, qen::hmtxDevPortNameMap, qen::hmtxRegPortNameMap}) {
    EXPECT_EQ(WaitFromAnotherThread(m), plat::kWaitSignalled);
  }
  row.workingCall(printer_);

  const std::vector<std::string> lines = ExceptionLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]: [0-2][0-9]:[0-5][0-9]:[0-5][0-9]"
                           "\\.[0-9]{1,3}" +
                           std::string(row.exportName) + " Exception")))
      << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    NetOkayRows, GuardedExportTest,
    ::testing::Values(
        // The system faults in the wait for the registry mutex, while the
        // printer is looked up. (A handle the registry does not hold, which
        // is refused when nothing faults.)
        FaultRow{"NetOpen",
                 []() -> uint32_t {
                   sim::FaultInNextWaitOn(qen::hmtxDevHbidiMap);
                   return NetOpen(kHandle + 1, &NoPacketCallback);
                 },
                 [](qen::UsbPrinter& p) {
                   EXPECT_EQ(NetOpen(kHandle + 1, &NoPacketCallback),
                             static_cast<uint32_t>(NET_FAIL));
                   EXPECT_EQ(NetOpen(kHandle, &NoPacketCallback), static_cast<uint32_t>(NET_OKAY));
                   EXPECT_EQ(p.ioFactory.pfnCallBack.load(), &NoPacketCallback);
                 }},
        // The port name goes into an address record the host cannot give.
        FaultRow{"NetGetSpecificAddr",
                 []() -> uint32_t {
                   NoAccessPage page;
                   return NetGetSpecificAddr(kHandle, page.As<uint8_t>());
                 },
                 [](qen::UsbPrinter&) {
                   std::vector<uint8_t> record(1000, 0);
                   EXPECT_EQ(NetGetSpecificAddr(kHandle, record.data()),
                             static_cast<uint32_t>(NET_OKAY));
                   EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data()) +
                                             QEN_ADDR_USB_PORTNAME_OFFSET,
                                         6),
                             "USB003");
                 }},
        // The size the buffer needs goes to a size the host cannot give.
        FaultRow{"NetGetDeviceIDString",
                 []() -> uint32_t {
                   NoAccessPage page;
                   return NetGetDeviceIDString(kHandle, nullptr, page.As<uint32_t>());
                 },
                 [](qen::UsbPrinter&) {
                   uint32_t size = 0;
                   EXPECT_EQ(NetGetDeviceIDString(kHandle, nullptr, &size),
                             static_cast<uint32_t>(NET_OKAY));
                   EXPECT_EQ(size, kDeviceId.size() + 1);
                 }},
        // The system faults while it answers the version query.
        FaultRow{"NetGetInfo",
                 []() -> uint32_t {
                   sim::FaultInNextOsVersionQuery();
                   // Type 2 is refused when nothing faults.
                   return NetGetInfo(kHandle, 2, 0, 0, 0);
                 },
                 [](qen::UsbPrinter&) {
                   EXPECT_EQ(NetGetInfo(kHandle, 2, 0, 0, 0), NET_FAIL);
                   EXPECT_EQ(NetGetInfo(kHandle, 1, 0, 0, 0), NET_OKAY);
                 }},
        FaultRow{"NetEnumerate",
                 []() -> uint32_t {
                   sim::FaultInNextOsVersionQuery();
                   sim::SetOsVersion(1, 4, 10);  // refused when nothing faults
                   return NetEnumerate(&NoPrinterCallback);
                 },
                 [](qen::UsbPrinter&) {
                   EXPECT_EQ(NetEnumerate(&NoPrinterCallback), static_cast<uint32_t>(NET_FAIL));
                   sim::SetOsVersion(2, 5, 1);
                   EXPECT_EQ(NetEnumerate(&NoPrinterCallback), static_cast<uint32_t>(NET_OKAY));
                 }}),
    [](const auto& info) { return std::string(info.param.exportName); });

}  // namespace
