// The read thread on simulated printers: when it runs and ends, how it opens
// and closes the read pipe, and where each complete response goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "channel/read_thread.h"
#include "channel/response_queue.h"
#include "frame/module_threads.h"
#include "npa/response_matching.h"
#include "printer_fixture.h"

namespace {

using talktest::Bytes;
using talktest::Packet;

class ReadThreadTest : public talktest::PrinterFixture {
 protected:
  static size_t ReadPipeOpens(sim::DeviceId id) {
    size_t n = 0;
    for (const auto& r : sim::DeviceOpenLog()) {
      if (r.device == id && r.pipe == sim::Pipe::In && r.event == sim::DeviceEvent::Open) ++n;
    }
    return n;
  }
  static bool Ended(qen::IoFactory& io) { return io.hReadThread.load() == nullptr; }
};

TEST_F(ReadThreadTest, AReleasedPrinterWithNoReplyAwaitedEndsBeforeItsFirstOpen) {
  qen::UsbPrinter& printer = AddPrinter(talktest::kGenericId, /*open=*/false);
  qen::IoFactory& io = printer.ioFactory;
  ASSERT_NE(qen::StartReadThread(io, printer.hBidi), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return Ended(io); }));
  ASSERT_TRUE(WaitUntil([] { return sim::LiveThreadCount() == 0; }));
  EXPECT_EQ(ReadPipeOpens(Device()), 0u);
  EXPECT_EQ(qen::ForgetEndedModuleThreads(), 0u);
  EXPECT_EQ(sim::OpenHandleCount(sim::Kind::Thread), 0u) << "the thread's handle was not closed";
  // Nothing stale is left behind: the next start gets a fresh thread.
  EXPECT_NE(qen::StartReadThread(io, printer.hBidi), nullptr);
}

TEST_F(ReadThreadTest, AReplyAwaitedKeepsAReleasedPrinterReadingUntilItIsCleared) {
  qen::UsbPrinter& printer = AddPrinter(talktest::kGenericId, /*open=*/false);
  qen::IoFactory& io = printer.ioFactory;
  io.rspExpected.store(1);
  ASSERT_NE(qen::StartReadThread(io, printer.hBidi), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return ReadPipeOpens(Device()) >= 3; }));
  EXPECT_FALSE(Ended(io));
  io.rspExpected.store(0);
  EXPECT_TRUE(WaitUntil([&] { return Ended(io); }, 3000));
}

// An idle opened printer's thread sits in a read wait of 1000 ms; once
// dllProcessDetach is set and the module's threads are woken (as NetShutdown
// does) it ends within a small part of that wait, without anyone writing to
// the printer. Real time here: the bound is what the test is about.
TEST_F(ReadThreadTest, AnIdleThreadEndsSoonAfterTheShutdownFlag) {
  sim::SetTimeScale(1);
  qen::UsbPrinter& printer = AddPrinter();
  qen::IoFactory& io = printer.ioFactory;
  ASSERT_NE(qen::StartReadThread(io, printer.hBidi), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return ReadPipeOpens(Device()) >= 1; }));
  plat::SleepMs(150);  // well inside the first read wait
  const size_t opens = ReadPipeOpens(Device());
  const uint32_t start = plat::TickCount();
  qen::g_dllProcessDetach.store(1);
  qen::WakeModuleThreads();
  ASSERT_TRUE(WaitUntil([&] { return Ended(io); }, 2000));
  EXPECT_LT(plat::TickCount() - start, 500u) << "the thread sat out its read wait";
  EXPECT_EQ(ReadPipeOpens(Device()), opens) << "no new pass after the flag";
  EXPECT_TRUE(sim::PipeOutWrites(Device()).empty());
}

struct DeliveryCase {
  const char* name;
  uint8_t cmd;
  bool withCallback;
  bool toCallback;
  bool queued;
};

class DeliveryTest : public ReadThreadTest, public ::testing::WithParamInterface<DeliveryCase> {
 protected:
  static int32_t QEN_CALL Record(uint32_t hBidi, uint8_t* packet, uint32_t length) {
    std::lock_guard<std::mutex> hold(received_lock);
    received.push_back({hBidi, Bytes(packet, packet + length)});
    return 0;
  }
  struct Received {
    uint32_t hBidi;
    Bytes packet;
  };
  static inline std::mutex received_lock;
  static inline std::vector<Received> received;
};

TEST_P(DeliveryTest, UnsolicitedPacketsGoToTheCallbackAndAnswersToTheQueue) {
  received.clear();
  qen::UsbPrinter& printer = AddPrinter();
  qen::IoFactory& io = printer.ioFactory;
  if (GetParam().withCallback) io.pfnCallBack.store(&Record);
  const Bytes packet = Packet(0x00, GetParam().cmd, {0x01, 0x02, 0x03});
  // A marker answer after it shows when the first packet has been dealt with.
  const Bytes marker = Packet(0x00, 0x42, {0x09});
  sim::QueueInChunks(Device(), {packet, marker});
  ASSERT_NE(qen::StartReadThread(io, printer.hBidi), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return QueueSize(io) == (GetParam().queued ? 2u : 1u); }));

  std::lock_guard<std::mutex> hold(received_lock);
  if (GetParam().toCallback) {
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].hBidi, printer.hBidi);
    EXPECT_EQ(received[0].packet, packet);
  } else {
    EXPECT_TRUE(received.empty());
  }
  // The newest entry is at the front.
  plat::WaitForObject(io.hmtxResponseDeque, plat::kInfinite);
  EXPECT_EQ(io.responseQueue.front().bytes, marker);
  if (GetParam().queued) {
    EXPECT_EQ(io.responseQueue.back().bytes, packet);
  }
  plat::ReleaseMutexObject(io.hmtxResponseDeque);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, DeliveryTest,
    ::testing::Values(DeliveryCase{"UnsolicitedToCallback", 0xF1, true, true, false},
                      DeliveryCase{"UnsolicitedWithoutCallbackDropped", 0xFF, false, false, false},
                      DeliveryCase{"AnswerQueuedNotCalledBack", 0xE0, true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadThreadTest, TwoResponsesBeforeAnyTakerLeaveOneSignalAndTheNewerInFront) {
  qen::UsbPrinter& printer = AddPrinter();
  qen::IoFactory& io = printer.ioFactory;
  const Bytes older = Packet(0x00, 0x10, {0x01});
  const Bytes newer = Packet(0x00, 0x10, {0x02});
  sim::QueueInChunks(Device(), {older, newer});
  ASSERT_NE(qen::StartReadThread(io, printer.hBidi), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return QueueSize(io) == 2; }));

  EXPECT_EQ(plat::WaitForObject(io.hSemResponse, 0), plat::kWaitSignalled);
  EXPECT_EQ(plat::WaitForObject(io.hSemResponse, 0), plat::kWaitTimedOut);
  qen::QueuedResponse taken;
  ASSERT_TRUE(qen::TakeNewestResponse(io, &taken));
  EXPECT_EQ(taken.bytes, newer);
}

// A printer that sends what nobody asks for: the queue keeps the newest
// entries up to its bound, drops the oldest, says so once in the log, and the
// next request reports how many were dropped.
TEST_F(ReadThreadTest, AFullQueueDropsTheOldestAndTheNextRequestCountsTheDrops) {
  constexpr size_t kDrops = 6;
  qen::UsbPrinter& printer = AddPrinter();
  qen::IoFactory& io = printer.ioFactory;
  std::vector<Bytes> sent;
  for (size_t i = 0; i < qen::kMaxQueuedResponses + kDrops; ++i) {
    sent.push_back(Packet(0x00, 0x40, {static_cast<uint8_t>(i)}));
  }
  StartLog();
  sim::QueueInChunks(Device(), sent);
  ASSERT_NE(qen::StartReadThread(io, printer.hBidi), nullptr);
  const auto newestAtFront = [&] {
    plat::WaitForObject(io.hmtxResponseDeque, plat::kInfinite);
    const bool done = !io.responseQueue.empty() && io.responseQueue.front().bytes == sent.back();
    plat::ReleaseMutexObject(io.hmtxResponseDeque);
    return done;
  };
  // Seventy passes: a bound against a hang, not a time the passes must take.
  ASSERT_TRUE(WaitUntil(newestAtFront, 600000));

  plat::WaitForObject(io.hmtxResponseDeque, plat::kInfinite);
  EXPECT_EQ(io.responseQueue.size(), qen::kMaxQueuedResponses);
  EXPECT_EQ(io.responseQueue.back().bytes, sent[kDrops]);
  EXPECT_EQ(io.droppedResponses, kDrops);
  plat::ReleaseMutexObject(io.hmtxResponseDeque);

  qen::PrepareForRequest(io, printer.hBidi);
  EXPECT_EQ(QueueSize(io), 0u);
  const std::string log = StopLog();
  EXPECT_EQ(Count(log, "response queue full"), 1u);
  EXPECT_EQ(Count(log, "ReadPort[hBidi:1001](): response queue full (64 entries), dropped the "
                       "oldest response, 1 dropped since the last request \n"),
            1u);
  EXPECT_EQ(Count(log, "NetWrite[1001]: discarded 64 responses that came before the request was "
                       "written \n"),
            1u);
  EXPECT_EQ(Count(log, "NetWrite[1001]: 6 responses were dropped from the full response queue "
                       "since the last request \n"),
            1u);
}

// Each pass opens the read pipe once and it is closed once, whoever closes
// it: here after idle passes whose reads timed out, after a pass that
// delivered, and after a read error that made the reader close it.
TEST_F(ReadThreadTest, EveryPassClosesItsReadPipeExactlyOnce) {
  qen::UsbPrinter& printer = AddPrinter();
  qen::IoFactory& io = printer.ioFactory;
  ASSERT_NE(qen::StartReadThread(io, printer.hBidi), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return ReadPipeOpens(Device()) >= 3; }));
  sim::FailReadsWith(Device(), plat::err::kCrc, 1);
  const size_t opensBefore = ReadPipeOpens(Device());
  ASSERT_TRUE(WaitUntil([&] { return ReadPipeOpens(Device()) >= opensBefore + 2; }));
  sim::QueueIn(Device(), Packet(0x00, 0x10));
  ASSERT_TRUE(WaitUntil([&] { return QueueSize(io) == 1; }));
  qen::NetShutdownBody();
  ASSERT_TRUE(Ended(io));

  std::map<uint64_t, int> closes;
  size_t opens = 0;
  for (const auto& r : sim::DeviceOpenLog()) {
    if (r.device != Device() || r.pipe != sim::Pipe::In) continue;
    if (r.event == sim::DeviceEvent::Open) {
      ASSERT_TRUE(r.opened);
      ++opens;
      closes[r.openId];
    } else {
      ++closes[r.openId];
    }
  }
  EXPECT_GE(opens, 5u);
  for (const auto& [openId, n] : closes) EXPECT_EQ(n, 1) << "open " << openId;
}

// The thread keeps the printer's whole device path: one longer than 159
// characters still has its read pipe opened and its answers delivered.
TEST_F(ReadThreadTest, APrinterWithALongDevicePathIsRead) {
  const std::string serial(150, 'S');
  qen::UsbPrinter& printer = AddPrinter(talktest::kGenericId, true,
                                        sim::PrinterSpec(0x1234, 0x0777, serial, talktest::kGenericId));
  ASSERT_GT(printer.GetSymbName().size(), 200u);
  qen::IoFactory& io = printer.ioFactory;
  sim::QueueIn(Device(), Packet(0x00, 0x10));
  ASSERT_NE(qen::StartReadThread(io, printer.hBidi), nullptr);
  EXPECT_TRUE(WaitUntil([&] { return QueueSize(io) == 1; }));
  EXPECT_GE(ReadPipeOpens(Device()), 1u);
}

// The thread gives up at the first check that finds MAX_TIME_TO_OPEN passed
// since its pass began: never earlier, and with no round of attempts begun
// after such a check (a round is two opens). Said in the thread's own ticks,
// so a slow machine, on which the scaled clock runs on meanwhile, changes
// nothing.
TEST_F(ReadThreadTest, AReadPipeThatNeverOpensEndsTheThreadAfterTwoMinutes) {
  sim::SetTimeScale(1000);
  qen::UsbPrinter& printer = AddPrinter();
  sim::FailOpens(Device(), sim::Pipe::In, 1000000);
  StartLog();
  const uint32_t start = plat::TickCount();
  ASSERT_NE(qen::StartReadThread(printer.ioFactory, printer.hBidi), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return Ended(printer.ioFactory); }, 200000));
  EXPECT_GT(plat::TickCount() - start, qen::MAX_TIME_TO_OPEN);
  std::vector<uint32_t> opens;
  for (const auto& r : sim::DeviceOpenLog()) {
    if (r.device == Device() && r.pipe == sim::Pipe::In && r.event == sim::DeviceEvent::Open) {
      opens.push_back(r.tick);
    }
  }
  ASSERT_GE(opens.size(), 4u) << "more than one round of attempts";
  // The pass began before its first open, so these are at most the opens
  // after the deadline.
  const size_t late = static_cast<size_t>(std::count_if(opens.begin(), opens.end(), [&](uint32_t t) {
    return t - opens.front() > qen::MAX_TIME_TO_OPEN;
  }));
  EXPECT_LE(late, 2u) << "attempts went on after the deadline";
  const std::string log = StopLog();
  EXPECT_THAT(log, ::testing::HasSubstr("ReadPort[hBidi:1001](), we waited MAX_TIME_TO_OPEN "
                                        "HANDLE (2 min) and commiting suicide \n"));
  EXPECT_THAT(log, ::testing::HasSubstr(
                       "USB32DLL: ReadPort[1001]: OpenUsbHandle(ReadPipe) gave a INVALID HANDLE "
                       "to hPort, so going to do global enum to refresh"));
  EXPECT_THAT(log, ::testing::HasSubstr("going to call _endthreadex  after setting handle to NULL"));
  sim::ClearDeviceFaults(Device());
}

}  // namespace
