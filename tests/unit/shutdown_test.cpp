// Stopping read threads on simulated printers: NetClose's polite stop with
// the loop-back packet, the stop that completes after a query's answer, and
// NetShutdown with idle, busy and stuck read threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "channel/read_thread.h"
#include "frame/export.h"
#include "frame/locks.h"
#include "frame/module_threads.h"
#include "printer_fixture.h"

namespace {

using talktest::Bytes;
using talktest::Packet;
using ::testing::HasSubstr;
using ::testing::Not;

int32_t QEN_CALL IgnorePacket(uint32_t, uint8_t*, uint32_t) { return 0; }

class ShutdownTest : public talktest::PrinterFixture {
 protected:
  // A query that the printer answers after `latencyMs`; it starts the read thread.
  Bytes Query(qen::UsbPrinter& printer, uint32_t latencyMs = 0, uint16_t* statusOut = nullptr) {
    sim::NpaReply echo;
    echo.echoData = true;
    echo.latencyMs = latencyMs;
    sim::SetNpaDefaultRule(Device(), sim::NpaRule{{echo}});
    Bytes query = Packet(0x00, 0x31, {0x01});
    std::vector<uint8_t> buffer(64);
    uint16_t length = 64;
    uint16_t status = NPA_QUERY;
    NetWrite(printer.hBidi, query.data(), static_cast<uint32_t>(query.size()), buffer.data(),
             &length, 0, &status);
    if (statusOut != nullptr) *statusOut = status;
    return Bytes(buffer.begin(), buffer.begin() + length);
  }
  static bool Running(qen::UsbPrinter& p) { return p.ioFactory.hReadThread.load() != nullptr; }
};

TEST_F(ShutdownTest, NetCloseWakesTheReadThreadWhichEndsByItself) {
  qen::UsbPrinter& printer = AddPrinter();
  ASSERT_EQ(NetOpen(printer.hBidi, &IgnorePacket), static_cast<uint32_t>(NET_OKAY));
  ASSERT_FALSE(Query(printer).empty());
  ASSERT_TRUE(Running(printer));
  sim::ClearPipeOut(Device());
  StartLog();
  NetClose(printer.hBidi);
  // It ends by itself: at the echo, or at the end of the read wait it was in
  // when the flag was set; on a busy machine perhaps only after NetClose's
  // (scaled) wait for it has run out.
  EXPECT_TRUE(WaitUntil([&] { return !Running(printer); }));
  EXPECT_EQ(sim::ForcedThreadEndCount(), 0u);
  EXPECT_TRUE(WaitUntil([] { return sim::LiveThreadCount() == 1; }));  // the log writer
  EXPECT_EQ(printer.ioFactory.released.load(), 1);
  EXPECT_EQ(printer.ioFactory.pfnCallBack.load(), nullptr);
  EXPECT_EQ(sim::PipeOutWrites(Device()), std::vector<Bytes>{talktest::kLoopBack});
  const std::string log = StopLog();
  EXPECT_THAT(log, HasSubstr("setThreadToShutdown(): set ioFactory.released = TRUE."));
  EXPECT_THAT(log, HasSubstr("setThreadToShutdown(1001): LOOP_BACK_NPA_CMD write successful"));
  EXPECT_THAT(log, HasSubstr("ReadPort[hBidi:1001](), we got released or dllProcessDetach, so "
                             "going to commit suicide \n"));
}

TEST_F(ShutdownTest, NetCloseWithoutAReadThreadChangesNothing) {
  qen::UsbPrinter& printer = AddPrinter();
  ASSERT_EQ(NetOpen(printer.hBidi, &IgnorePacket), static_cast<uint32_t>(NET_OKAY));
  NetClose(printer.hBidi);
  EXPECT_EQ(printer.ioFactory.released.load(), 0);
  EXPECT_EQ(printer.ioFactory.pfnCallBack.load(), &IgnorePacket);
  EXPECT_TRUE(sim::PipeOutWrites(Device()).empty());
}

TEST_F(ShutdownTest, CloseOpenAndQueryAgainStartsAFreshThread) {
  qen::UsbPrinter& printer = AddPrinter();
  StartLog();
  ASSERT_FALSE(Query(printer).empty());
  NetClose(printer.hBidi);
  ASSERT_FALSE(Running(printer));
  ASSERT_EQ(NetOpen(printer.hBidi, nullptr), static_cast<uint32_t>(NET_OKAY));
  EXPECT_FALSE(Query(printer).empty());
  EXPECT_TRUE(Running(printer));
  EXPECT_EQ(Count(StopLog(), "hReadThread not existing -  started ReadThread"), 2u);
}

// The stop request arrives while the query waits for its answer: the answer
// is still delivered, and the call completes the stop before it returns.
TEST_F(ShutdownTest, AStopDuringAQueryWaitCompletesAfterTheAnswer) {
  qen::UsbPrinter& printer = AddPrinter();
  Bytes answer;
  uint16_t status = 0;
  std::thread host([&] { answer = Query(printer, 8000, &status); });
  ASSERT_TRUE(WaitUntil([&] { return Running(printer); }));
  NetClose(printer.hBidi);  // a reply is still awaited: it does not wait for the thread
  host.join();
  EXPECT_EQ(status, NETWRITE_OKAY);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer[4], 0x31);
  EXPECT_FALSE(Running(printer));
  EXPECT_EQ(printer.ioFactory.released.load(), 1);
}

// Idle threads, and a thread whose printer has a query waiting: every thread
// ends by itself once dllProcessDetach is set, and the waiting query returns.
// Whether a thread has ended before the walk reaches its printer, and so is
// not counted in the log, depends on the machine; what holds is that none
// was ended by force. Real time: NetShutdown's wait for a thread to end by
// itself is then 5 s, as on Windows, not a scaled fraction of it.
TEST_F(ShutdownTest, ShutdownEndsIdleAndBusyReadThreadsWithoutForce) {
  sim::SetTimeScale(1);
  qen::UsbPrinter& idle = AddPrinter();
  qen::UsbPrinter& busy = AddPrinter();
  ASSERT_FALSE(Query(idle).empty());
  uint16_t status = 0;
  uint32_t spent = 0;
  std::thread host([&] {
    Bytes query = Packet(0x00, 0x31, {0x01});
    std::vector<uint8_t> buffer(64);
    uint16_t length = 64;
    status = NPA_QUERY;
    const uint32_t start = plat::TickCount();
    NetWrite(busy.hBidi, query.data(), static_cast<uint32_t>(query.size()), buffer.data(), &length,
             0, &status);
    spent = plat::TickCount() - start;
  });
  ASSERT_TRUE(WaitUntil([&] { return Running(busy); }));
  plat::SleepMs(1500);
  StartLog();
  NetShutdown();
  host.join();
  EXPECT_FALSE(Running(idle));
  EXPECT_FALSE(Running(busy));
  EXPECT_LT(spent, 8000u) << "the waiting query should give up at shutdown";
  EXPECT_EQ(idle.ioFactory.hSemResponse, nullptr);
  EXPECT_EQ(busy.ioFactory.hmtxResponseDeque, nullptr);
  const std::string log = StopLog();
  EXPECT_EQ(sim::ForcedThreadEndCount(), 0u);
  EXPECT_THAT(log, Not(HasSubstr("ShutDownReadThread(): successfully terminated")));
  EXPECT_THAT(log, Not(HasSubstr("Unable to terminate a readThread")));
  EXPECT_EQ(Count(log, ", to hmtxResponseDeque \n"), 2u);
  EXPECT_EQ(Count(log, ", hSemResponse \n"), 2u);
}

// An idle read thread waits for its read in one wait of up to 1000 ms, so it
// wakes about once per read, not ten times; NetShutdown wakes it from that
// wait, so it still ends by itself at once. The idle phase runs the clock at
// only 5 times real time, so that a cancelled read's routine runs within the
// read's own short waits on a busy machine too; the shutdown is timed with
// the clock at a tenth of real time, so the few real milliseconds it takes
// stay far below the bound.
TEST_F(ShutdownTest, AnIdleReadThreadWakesOncePerReadAndShutdownWakesIt) {
  qen::UsbPrinter& idle = AddPrinter();
  ASSERT_FALSE(Query(idle).empty());
  sim::SetTimeScale(5);
  ASSERT_TRUE(WaitUntil([&] { return sim::PendingReadCount(Device()) == 1; }));

  const uint64_t wakeUpsBefore = sim::WakeUpsOfEveryThread();
  plat::SleepMs(3000);  // this thread's sleep: one wake-up
  const uint64_t wakeUps = sim::WakeUpsOfEveryThread() - wakeUpsBefore;
  // Three idle reads and this thread's sleep take about 5; reads cut into
  // 100 ms waits took about 32.
  EXPECT_LE(wakeUps, 15u);

  ASSERT_TRUE(WaitUntil([&] { return sim::PendingReadCount(Device()) == 1; }));
  sim::SetTimeScale(0.1);
  const uint32_t start = plat::TickCount();
  NetShutdown();
  const uint32_t spent = plat::TickCount() - start;
  EXPECT_FALSE(Running(idle));
  EXPECT_EQ(sim::ForcedThreadEndCount(), 0u);
  EXPECT_LT(spent, 100u) << "simulated ms from NetShutdown to its return";
}

// Only a host thread still inside the channel could hold the queue's mutex
// when the drain comes: after 400 ms the drain leaves the queue, its entries,
// its mutex and its semaphore to the printer's release rather than closing
// handles another thread may still use; that release frees them.
TEST_F(ShutdownTest, ADrainThatCannotHaveTheQueueLeavesItToThePrinterRelease) {
  qen::UsbPrinter& printer = AddPrinter();
  qen::IoFactory& io = printer.ioFactory;
  sim::QueueIn(Device(), Packet(0x00, 0x31, {0x01}));
  ASSERT_NE(qen::StartReadThread(io, printer.hBidi), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return QueueSize(io) == 1; }));

  std::atomic<bool> holding{false};
  std::atomic<bool> letGo{false};
  std::thread holder([&] {
    qen::MutexLock hold(io.hmtxResponseDeque);
    holding.store(true);
    while (!letGo.load()) plat::SleepMs(10);
  });
  ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
  StartLog();
  const uint32_t start = plat::TickCount();
  NetShutdown();
  const uint32_t spent = plat::TickCount() - start;
  letGo.store(true);
  holder.join();

  EXPECT_FALSE(Running(printer));
  EXPECT_LT(spent, 3000u);
  EXPECT_NE(io.hmtxResponseDeque, nullptr);
  EXPECT_NE(io.hSemResponse, nullptr);
  EXPECT_EQ(QueueSize(io), 1u);
  const std::string log = StopLog();
  EXPECT_THAT(log, HasSubstr("NetShutdown(): hBidi:1001, hmtxResponseDeque WAIT_TIMEOUT, its "
                             "response queue is left to the printer's release \n"));
  EXPECT_THAT(log, Not(HasSubstr("to hmtxResponseDeque")));
  // The fixture's end frees the printer and checks that no handle is left.
}

// A read thread stuck in the host's callback is ended by force; where it was
// inside the module's lock or log call, the module stays usable.
enum class StuckIn { Lookup, LogCall };

std::atomic<int> g_stuckEntered{0};
plat::Handle g_never = nullptr;

int32_t QEN_CALL StuckInLookup(uint32_t, uint8_t*, uint32_t) {
  plat::WaitForObject(qen::hmtxDevPortNameMap, plat::kInfinite);  // held while stuck
  g_stuckEntered.store(1);
  plat::WaitForObject(g_never, plat::kInfinite);
  return 0;
}

}  // namespace

// A thread ended by force inside the log call loses the line it was building:
// that is what a forced end costs, and why shutdown avoids it. Only leaks
// made under this test's callback are excused.
extern "C" const char* __lsan_default_suppressions() { return "leak:StuckInLogCalls\n"; }

namespace {

int32_t QEN_CALL StuckInLogCalls(uint32_t, uint8_t*, uint32_t) {
  g_stuckEntered.store(1);
  for (;;) qen::log::LogMessage(qen::log::kTrace, "callback line", nullptr);
}

class ForcedEndTest : public ShutdownTest, public ::testing::WithParamInterface<StuckIn> {};

TEST_P(ForcedEndTest, LeavesTheModuleUsable) {
  g_stuckEntered.store(0);
  g_never = plat::CreateEventObject(true, false);
  qen::UsbPrinter& printer = AddPrinter();
  StartLog();
  ASSERT_EQ(NetOpen(printer.hBidi, GetParam() == StuckIn::Lookup ? &StuckInLookup
                                                                 : &StuckInLogCalls),
            static_cast<uint32_t>(NET_OKAY));
  sim::QueueIn(Device(), Packet(0x00, 0xF3, {0x01}));
  ASSERT_NE(qen::StartReadThread(printer.ioFactory, printer.hBidi), nullptr);
  ASSERT_TRUE(WaitUntil([] { return g_stuckEntered.load() == 1; }));

  NetShutdown();
  EXPECT_FALSE(Running(printer));
  // The registry mutex the thread held is had again, and lookups work.
  qen::MutexLock hold(qen::hmtxDevPortNameMap, 1000);
  EXPECT_TRUE(hold.Held());
  EXPECT_EQ(qen::validateBidiHandle(printer.hBidi), &printer);
  hold.Release();
  qen::log::LogMessage(qen::log::kTrace, "after the forced end", nullptr);
  const std::string log = StopLog();
  EXPECT_THAT(log, HasSubstr("ShutDownReadThread(): successfully terminated readthread:"));
  EXPECT_THAT(log, HasSubstr("NetShutdown(): a readThread is terminated"));
  EXPECT_THAT(log, HasSubstr("after the forced end\n"));
  plat::CloseAndForget(g_never);
}

INSTANTIATE_TEST_SUITE_P(Places, ForcedEndTest,
                         ::testing::Values(StuckIn::Lookup, StuckIn::LogCall),
                         [](const auto& info) {
                           return info.param == StuckIn::Lookup ? "Lookup" : "LogCall";
                         });

}  // namespace

namespace {

int32_t QEN_CALL StuckUntilLetGo(uint32_t, uint8_t*, uint32_t) {
  g_stuckEntered.store(1);
  plat::WaitForObject(g_never, plat::kInfinite);
  return 0;
}

// A read thread stuck in the host's callback that the system will not end:
// NetShutdown says so and leaves that printer's queue alone, and detach keeps
// the printer objects while the thread runs. Once it has returned and ended
// by itself, they may go.
TEST_F(ShutdownTest, AThreadThatCannotBeEndedKeepsThePrintersAlive) {
  g_stuckEntered.store(0);
  g_never = plat::CreateEventObject(true, false);
  qen::UsbPrinter& printer = AddPrinter();
  ASSERT_EQ(NetOpen(printer.hBidi, &StuckUntilLetGo), static_cast<uint32_t>(NET_OKAY));
  sim::QueueIn(Device(), Packet(0x00, 0xF3, {0x01}));
  ASSERT_NE(qen::StartReadThread(printer.ioFactory, printer.hBidi), nullptr);
  ASSERT_TRUE(WaitUntil([] { return g_stuckEntered.load() == 1; }));

  StartLog();
  sim::FailThreadTerminations(1);
  NetShutdown();
  EXPECT_FALSE(qen::EveryReadThreadStopped());
  EXPECT_NE(printer.ioFactory.hmtxResponseDeque, nullptr) << "the thread may still use it";
  // The log writer ends by itself at its next wake-up after the shutdown,
  // in its own time; the stuck thread runs on.
  EXPECT_TRUE(WaitUntil([] { return sim::LiveThreadCount() == 1; }));

  plat::SignalEvent(g_never);
  ASSERT_TRUE(WaitUntil([] { return sim::LiveThreadCount() == 0; }));
  EXPECT_TRUE(qen::EveryReadThreadStopped());
  const std::string log = StopLog();
  EXPECT_THAT(log, HasSubstr("ShutDownReadThread(): Error:5 terminating readthread:"));
  EXPECT_THAT(log, HasSubstr("NetShutdown(): Unable to terminate a readThread\n"));
  EXPECT_EQ(Count(log, "DLL_PROCESS_DETACH: 1 readThread(s) could not be stopped, the printer "
                       "objects are kept \n"),
            1u);
  plat::CloseAndForget(g_never);
}

// What process detach does after NetShutdown, again and again with printers
// whose read threads ran: once the printer objects are freed, no kernel object
// of theirs stays open.
TEST_F(ShutdownTest, FreeingThePrintersAfterShutdownLeavesNoHandleBehind) {
  const sim::DeviceId id = sim::PlugIn(sim::PrinterSpec(0x1234, 0x0999, "S", talktest::kGenericId));
  const std::string path = sim::InterfacePath(id, sim::kPrintingClass);
  const size_t before = sim::OpenHandleCount();
  for (int round = 0; round < 10; ++round) {
    qen::g_dllProcessDetach.store(0);
    std::vector<std::unique_ptr<qen::UsbPrinter>> owned;
    for (int i = 0; i < 4; ++i) {
      const qen::HBIDI handle = static_cast<qen::HBIDI>(2001 + i);
      owned.push_back(std::make_unique<qen::UsbPrinter>(path, talktest::kGenericId, "S", "Model"));
      qen::UsbPrinter& printer = *owned.back();
      printer.hBidi = handle;
      printer.ioFactory.released.store(0);
      ASSERT_TRUE(qen::InsertPrinter(handle, &printer));
      ASSERT_NE(qen::StartReadThread(printer.ioFactory, handle), nullptr);
    }
    ASSERT_TRUE(WaitUntil([] { return sim::OpenDeviceHandleCount() > 0; }));
    qen::NetShutdownBody();
    EXPECT_TRUE(qen::EveryReadThreadStopped());
    EXPECT_TRUE(WaitUntil([] { return sim::LiveThreadCount() == 0; }, 5000));
    qen::EndEveryModuleThread();
    qen::FreePrinterSnapshots();  // the registry forgets them before they go
    owned.clear();
    EXPECT_EQ(sim::OpenHandleCount(), before) << "round " << round;
  }
}

}  // namespace

namespace {

std::atomic<uint32_t> g_callbackElapsed{0};
std::atomic<int> g_callbackReturned{0};

int32_t QEN_CALL ShutDownFromCallback(uint32_t, uint8_t*, uint32_t) {
  NetShutdown();
  g_callbackReturned.store(1);
  return 0;
}

int32_t QEN_CALL CloseFromCallback(uint32_t hBidi, uint8_t*, uint32_t) {
  const uint32_t start = plat::TickCount();
  NetClose(hBidi);
  g_callbackElapsed.store(plat::TickCount() - start);
  g_callbackReturned.store(1);
  return 0;
}

// A host that shuts the module down from its packet callback: the read thread
// running the callback is neither waited for by itself nor ended by force
// under its caller; it ends by itself once the callback returns, and only
// then may detach free the printers.
TEST_F(ShutdownTest, NetShutdownFromThePacketCallbackLetsTheThreadEndByItself) {
  g_callbackReturned.store(0);
  qen::UsbPrinter& printer = AddPrinter();
  StartLog();
  ASSERT_EQ(NetOpen(printer.hBidi, &ShutDownFromCallback), static_cast<uint32_t>(NET_OKAY));
  sim::QueueIn(Device(), Packet(0x00, 0xF3, {0x01}));
  ASSERT_NE(qen::StartReadThread(printer.ioFactory, printer.hBidi), nullptr);

  ASSERT_TRUE(WaitUntil([] { return g_callbackReturned.load() == 1; }));
  ASSERT_TRUE(WaitUntil([] { return sim::LiveThreadCount() == 0; }));
  EXPECT_TRUE(qen::EveryReadThreadStopped());
  EXPECT_FALSE(Running(printer));
  const std::string log = StopLog();
  EXPECT_THAT(log, HasSubstr("NetShutdown(): called on the readThread of hBidi:1001, it ends "
                             "after the callback\n"));
  EXPECT_THAT(log, Not(HasSubstr("terminat")));
}

// NetClose from the packet callback does not wait for its own thread to end.
TEST_F(ShutdownTest, NetCloseFromThePacketCallbackReturnsAtOnce) {
  g_callbackReturned.store(0);
  qen::UsbPrinter& printer = AddPrinter();
  ASSERT_EQ(NetOpen(printer.hBidi, &CloseFromCallback), static_cast<uint32_t>(NET_OKAY));
  sim::QueueIn(Device(), Packet(0x00, 0xF3, {0x01}));
  ASSERT_NE(qen::StartReadThread(printer.ioFactory, printer.hBidi), nullptr);

  ASSERT_TRUE(WaitUntil([] { return g_callbackReturned.load() == 1; }));
  // The wait for a read thread's end is 5000 ms; one on itself would run it out.
  EXPECT_LT(g_callbackElapsed.load(), 4000u);
  EXPECT_TRUE(WaitUntil([&] { return !Running(printer); }));
}

}  // namespace

namespace {

using ::testing::TestWithParam;

// A query made after the shutdown, from a host thread, while the printer's
// first read thread still runs inside the host's callback: the shutdown
// either ran on that very thread, or could not end it. No second thread may
// start, so the first keeps what it owns until it ends by itself.
enum class StillRunning { ShutDownFromItsCallback, NotEndedByForce };

int32_t QEN_CALL ShutDownThenStay(uint32_t, uint8_t*, uint32_t) {
  NetShutdown();
  g_stuckEntered.store(1);
  plat::WaitForObject(g_never, plat::kInfinite);
  return 0;
}

class QueryAfterShutdownTest : public ShutdownTest,
                               public ::testing::WithParamInterface<StillRunning> {};

TEST_P(QueryAfterShutdownTest, StartsNoSecondReadThread) {
  g_stuckEntered.store(0);
  g_never = plat::CreateEventObject(true, false);
  qen::UsbPrinter& printer = AddPrinter();
  const bool fromCallback = GetParam() == StillRunning::ShutDownFromItsCallback;
  ASSERT_EQ(NetOpen(printer.hBidi, fromCallback ? &ShutDownThenStay : &StuckUntilLetGo),
            static_cast<uint32_t>(NET_OKAY));
  sim::QueueIn(Device(), Packet(0x00, 0xF3, {0x01}));
  StartLog();
  ASSERT_NE(qen::StartReadThread(printer.ioFactory, printer.hBidi), nullptr);
  ASSERT_TRUE(WaitUntil([] { return g_stuckEntered.load() == 1; }));
  if (!fromCallback) {
    sim::FailThreadTerminations(1);
    NetShutdown();
  }

  uint16_t status = 0;
  Query(printer, 0, &status);
  // A thread the query might have started has ended by now; only then does
  // the first one leave its callback and go on with its own state.
  ASSERT_TRUE(WaitUntil([] { return sim::LiveThreadCount() == 1; }));
  plat::SignalEvent(g_never);
  ASSERT_TRUE(WaitUntil([] { return sim::LiveThreadCount() == 0; }));
  EXPECT_TRUE(qen::EveryReadThreadStopped());
  EXPECT_EQ(status, NPA_QUERY) << "the query gives up at once";
  EXPECT_EQ(Count(StopLog(), "started ReadThread"), 0u);
  plat::CloseAndForget(g_never);
}

INSTANTIATE_TEST_SUITE_P(Ways, QueryAfterShutdownTest,
                         ::testing::Values(StillRunning::ShutDownFromItsCallback,
                                           StillRunning::NotEndedByForce),
                         [](const auto& info) {
                           return info.param == StillRunning::ShutDownFromItsCallback
                                      ? "ShutDownFromItsCallback"
                                      : "NotEndedByForce";
                         });

// Printers whose NetWrite is stuck in a write the printer does not take:
// the queue walk waits for them within one shared time limit (the table's
// 500 ms and one printer's 400 ms), not one wait per printer. Counted as the
// shutdown thread's waits that ran out, in simulated time.
class StuckWritesTest : public ShutdownTest, public ::testing::WithParamInterface<int> {};

TEST_P(StuckWritesTest, ShutdownWaitsForThemWithinOneBudget) {
  const int stuck = GetParam();
  std::vector<std::thread> hosts;
  for (int i = 0; i < stuck; ++i) {
    qen::UsbPrinter& printer = AddPrinter();
    sim::NpaStallWrites(Device(i), plat::kInfinite);
    hosts.emplace_back([handle = printer.hBidi] {
      uint8_t data[] = {'d', 'a', 't', 'a'};
      uint16_t status = NON_NPA_PRINT;
      NetWrite(handle, data, sizeof data, nullptr, nullptr, 0, &status);
    });
  }
  for (int i = 0; i < stuck; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return sim::NpaStalledWriteCount(Device(i)) == 1; }));
  }
  StartLog();
  const uint64_t before = sim::TimedOutWaitMsOfThisThread();
  NetShutdown();
  const uint64_t waited = sim::TimedOutWaitMsOfThisThread() - before;
  for (int i = 0; i < stuck; ++i) sim::NpaReleaseWrites(Device(i));
  for (std::thread& host : hosts) host.join();

  EXPECT_LE(waited, 500u + 400u);
  EXPECT_EQ(Count(StopLog(), "a NetWrite is still running, its response queue is left to the "
                             "printer's release \n"),
            static_cast<size_t>(stuck));
}

INSTANTIATE_TEST_SUITE_P(Printers, StuckWritesTest, ::testing::Values(1, 2, 8));

// The clock stands still while it lives: whatever needs a time-out to pass
// does not finish meanwhile.
class FrozenClock {
 public:
  FrozenClock() : scale_(sim::TimeScale()) { sim::SetTimeScale(1e-9); }
  ~FrozenClock() { Thaw(); }
  void Thaw() { sim::SetTimeScale(scale_); }

 private:
  double scale_;
};

// While the clock stands still, waits are in real time, with a watchdog of
// 20 s: a call on another thread that did not come back by then still
// runs, and is waited for later.
constexpr auto kWatchdog = std::chrono::seconds(20);
bool CameBack(std::future<void>& call) {
  return call.wait_for(kWatchdog) == std::future_status::ready;
}
bool CameTrue(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + kWatchdog;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// NetClose on a printer whose read thread cannot end soon: a raw write holds
// its pipe, or a query of it waits for its answer. Another printer's calls
// do not wait for that close at all: with the clock standing still, they
// come back.
enum class Closing { WhileAWriteIsStuck, WhileAQueryWaits };

class CloseTest : public ShutdownTest, public ::testing::WithParamInterface<Closing> {};

TEST_P(CloseTest, KeepsNoOtherPrinterWaiting) {
  qen::UsbPrinter& closing = AddPrinter();
  qen::UsbPrinter& other = AddPrinter();
  const bool stuckWrite = GetParam() == Closing::WhileAWriteIsStuck;
  uint16_t queryStatus = 0;
  std::thread host;
  if (stuckWrite) {
    ASSERT_NE(qen::StartReadThread(closing.ioFactory, closing.hBidi), nullptr);
    sim::NpaStallWrites(Device(0), plat::kInfinite);
    host = std::thread([&] {
      uint8_t data[] = {'d', 'a', 't', 'a'};
      uint16_t status = NON_NPA_PRINT;
      NetWrite(closing.hBidi, data, sizeof data, nullptr, nullptr, 0, &status);
    });
    ASSERT_TRUE(WaitUntil([&] { return sim::NpaStalledWriteCount(Device(0)) == 1; }));
  } else {
    host = std::thread([&] { Query(closing, 8000, &queryStatus); });
    ASSERT_TRUE(WaitUntil(
        [&] { return closing.ioFactory.rspExpected.load() == 1 && Running(closing); }));
  }
  StartLog();
  FrozenClock frozen;
  std::future<void> close = std::async(std::launch::async, [&] { NetClose(closing.hBidi); });
  ASSERT_TRUE(CameTrue([&] { return closing.ioFactory.released.load() == 1; }));
  uint32_t idResult = NET_FAIL;
  std::future<void> query = std::async(std::launch::async, [&] {
    char id[128];
    uint32_t size = sizeof id;
    idResult = NetGetDeviceIDString(other.hBidi, id, &size);
  });
  const bool otherCameBack = CameBack(query);
  // Where the close cannot finish before its printer's answer, it does not
  // wait for it either.
  const bool closeCameBackAtOnce = stuckWrite || CameBack(close);
  frozen.Thaw();
  // A write that holds the pipe keeps the wake-up packet out only for a while.
  const bool closeCameBack = CameBack(close);
  const size_t stalled = sim::NpaStalledWriteCount(Device(0));
  sim::NpaReleaseWrites(Device(0));
  close.wait();
  query.wait();
  host.join();

  EXPECT_TRUE(otherCameBack);
  EXPECT_EQ(idResult, static_cast<uint32_t>(NET_OKAY));
  EXPECT_TRUE(closeCameBackAtOnce);
  EXPECT_TRUE(closeCameBack);
  EXPECT_EQ(stalled, stuckWrite ? 1u : 0u);
  EXPECT_TRUE(WaitUntil([&] { return !Running(closing); }));
  const std::string log = StopLog();
  if (stuckWrite) {
    EXPECT_THAT(log, HasSubstr("Write::DotIt: hmtxWrite WAIT_TIMEOUT after 2000 ms, not written"));
    EXPECT_THAT(log, HasSubstr("setThreadToShutdown(1001): Exit write of LOOP_BACK failed"));
  } else {
    EXPECT_EQ(queryStatus, NETWRITE_OKAY) << "the answer still comes";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseTest,
                         ::testing::Values(Closing::WhileAWriteIsStuck, Closing::WhileAQueryWaits),
                         [](const auto& info) {
                           return info.param == Closing::WhileAWriteIsStuck ? "WhileAWriteIsStuck"
                                                                            : "WhileAQueryWaits";
                         });

std::atomic<int> g_exportReturned{0};

// What a packet callback calls during the shutdown: exports that wait neither
// for the shutdown nor for a device.
struct ExportCall {
  const char* name;
  void (*call)(uint32_t hBidi);
};

void AskForTheId(uint32_t hBidi) {
  char id[128];
  uint32_t size = sizeof id;
  EXPECT_EQ(NetGetDeviceIDString(hBidi, id, &size), static_cast<uint32_t>(NET_OKAY));
}
void OpenAgain(uint32_t hBidi) { EXPECT_EQ(NetOpen(hBidi, nullptr), static_cast<uint32_t>(NET_OKAY)); }
void EndTheDocument(uint32_t hBidi) { NetEndDoc(hBidi); }
void CloseItsPrinter(uint32_t hBidi) { NetClose(hBidi); }
void AskForTheInfo(uint32_t) { EXPECT_EQ(NetGetInfo(0, 1, 0, 0, 0), NET_OKAY); }

std::atomic<void (*)(uint32_t)> g_duringShutdown{nullptr};

// Waits, in the host's own code, until the shutdown has begun and 500 ms
// more, then calls the export.
int32_t QEN_CALL CallAnExportDuringShutdown(uint32_t hBidi, uint8_t*, uint32_t) {
  g_stuckEntered.store(1);
  while (!qen::ShuttingDown()) plat::SleepMs(10);
  plat::SleepMs(500);
  g_duringShutdown.load()(hBidi);
  g_exportReturned.store(1);
  return 0;
}

class ExportDuringShutdownTest : public ShutdownTest,
                                 public ::testing::WithParamInterface<ExportCall> {};

// A packet callback that calls an export during the shutdown: the export
// comes back, and the thread ends by itself once the callback returns.
TEST_P(ExportDuringShutdownTest, ReturnsAndTheThreadEndsByItself) {
  g_stuckEntered.store(0);
  g_exportReturned.store(0);
  g_duringShutdown.store(GetParam().call);
  qen::UsbPrinter& printer = AddPrinter();
  ASSERT_EQ(NetOpen(printer.hBidi, &CallAnExportDuringShutdown), static_cast<uint32_t>(NET_OKAY));
  ASSERT_FALSE(Query(printer).empty());
  sim::QueueIn(Device(), Packet(0x00, 0xF3, {0x01}));
  ASSERT_TRUE(WaitUntil([] { return g_stuckEntered.load() == 1; }));
  StartLog();
  NetShutdown();
  EXPECT_EQ(g_exportReturned.load(), 1);
  EXPECT_EQ(sim::ForcedThreadEndCount(), 0u);
  EXPECT_FALSE(Running(printer));
  const std::string log = StopLog();
  EXPECT_THAT(log, Not(HasSubstr("ShutDownReadThread(): successfully terminated")));
  EXPECT_THAT(log, HasSubstr("NetShutdown(): a readThread is terminated"));
}

INSTANTIATE_TEST_SUITE_P(Exports, ExportDuringShutdownTest,
                         ::testing::Values(ExportCall{"NetGetDeviceIDString", &AskForTheId},
                                           ExportCall{"NetOpen", &OpenAgain},
                                           ExportCall{"NetEndDoc", &EndTheDocument},
                                           ExportCall{"NetClose", &CloseItsPrinter},
                                           ExportCall{"NetGetInfo", &AskForTheInfo}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
