// The packet writer on simulated printers: the one-shot write with its single
// delayed retry, the write lock, and the pipe handles it opens and closes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "channel/io_factory.h"
#include "frame/log.h"
#include "frame/module_state.h"
#include "npa/packet_writer.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_devices.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class PacketWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim::Reset());
    sim::SetTimeScale(100);
    qen::g_dllProcessDetach.store(0);
    printer_ = sim::PlugIn(
        sim::PrinterSpec(0x1234, 0x0042, "AB12CD", "MFG:Quenrix;CMD:QNPAP;MODEL:Laser 5;"));
    io_ = std::make_unique<qen::IoFactory>(sim::InterfacePath(printer_, sim::kPrintingClass));
    ASSERT_TRUE(testlog::Start(0x01));
  }
  void TearDown() override {
    if (io_) StopLog();
    EXPECT_EQ(sim::OpenDeviceHandleCount(), 0u) << "a device handle was left open";
  }
  std::string StopLog() {
    std::string text = testlog::StopAndRead();
    io_.reset();
    return text;
  }
  static size_t Count(const std::string& text, const std::string& part) {
    return testlog::Count(text, part);
  }

  sim::DeviceId printer_ = sim::kNoDevice;
  std::unique_ptr<qen::IoFactory> io_;
};

const std::vector<uint8_t> kPacket = {0xA5, 0x00, 0x05, 0x00, 0x10};

TEST_F(PacketWriterTest, WritesOnceOnPipe00AndClosesIt) {
  uint32_t written = 99;
  EXPECT_TRUE(qen::WriteOnce(*io_, kPacket.data(), kPacket.size(), &written));
  EXPECT_EQ(written, kPacket.size());
  EXPECT_THAT(sim::PipeOutWrites(printer_), ElementsAre(kPacket));
  size_t opens = 0;
  for (const auto& r : sim::DeviceOpenLog()) {
    if (r.event != sim::DeviceEvent::Open) continue;
    ++opens;
    EXPECT_EQ(r.pipe, sim::Pipe::Out);
  }
  EXPECT_EQ(opens, 1u);
  const std::string log = StopLog();
  EXPECT_THAT(log, Not(HasSubstr("Write::DotIt")));
}

// Retries: one failure costs one pause and one line, two failures are API_FAIL.
TEST_F(PacketWriterTest, RetriesOnceAfterThePause) {
  struct Case {
    int failures;
    bool ok;
    size_t retryLines;
    size_t exitLines;
  };
  for (const Case c : {Case{1, true, 1, 0}, Case{2, false, 1, 1}}) {
    SCOPED_TRACE(c.failures);
    sim::ClearPipeOut(printer_);
    sim::FailWrites(printer_, c.failures, 31);
    uint32_t written = 99;
    const uint32_t before = plat::TickCount();
    EXPECT_EQ(qen::WriteOnce(*io_, kPacket.data(), kPacket.size(), &written), c.ok);
    const uint32_t elapsed = plat::TickCount() - before;
    // At least the pause; that it was one pause, not more, the retry lines
    // below say (the scaled clock runs on while a slow machine is busy).
    EXPECT_GE(elapsed, qen::kWriteRetryPauseMs);
    EXPECT_EQ(sim::PipeOutWrites(printer_).size(), c.ok ? 1u : 0u);
    if (!c.ok) {
      EXPECT_EQ(written, 0u);
    }
    EXPECT_EQ(sim::OpenDeviceHandleCount(), 0u);
  }
  const std::string log = StopLog();
  EXPECT_EQ(Count(log, "Write::DotIt: WriteFile error lastErr=31, will sleep&retry"), 2u);
  EXPECT_EQ(Count(log, "Write::DotIt: Exit WriteFile error rc=API_FAIL, lastErr=31"), 1u);
}

TEST_F(PacketWriterTest, LastErrHoldsTheSecondAttemptsError) {
  const plat::Handle pipe = plat::kInvalidHandle;  // every write on it fails
  uint32_t written = 7;
  qen::LockedWrite write(pipe, kPacket.data(), kPacket.size(), &written, nullptr, io_->hmtxWrite);
  EXPECT_EQ(write.DotIt(), 0u);
  EXPECT_EQ(write.LastErr(), plat::err::kInvalidHandle);
}

TEST_F(PacketWriterTest, OpenFailureWritesNothing) {
  sim::FailOpens(printer_, sim::Pipe::Out, 2, 2);
  uint32_t written = 99;
  EXPECT_FALSE(qen::WriteOnce(*io_, kPacket.data(), kPacket.size(), &written));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(io_->writePipe.load(), plat::kInvalidHandle);
  EXPECT_TRUE(sim::PipeOutWrites(printer_).empty());
}

TEST_F(PacketWriterTest, ZeroLengthWriteGoesToTheSystem) {
  uint32_t written = 99;
  EXPECT_TRUE(qen::WriteOnce(*io_, kPacket.data(), 0, &written));
  EXPECT_EQ(written, 0u);
  EXPECT_THAT(sim::PipeOutWrites(printer_), ElementsAre(std::vector<uint8_t>{}));
}

// The system call runs with hmtxWrite held: another thread cannot take it
// while the write is under way, and takes it at once afterwards.
TEST_F(PacketWriterTest, WriteRunsUnderTheWriteLock) {
  uint32_t duringWrite = 0;
  const plat::Handle mutex = io_->hmtxWrite;
  sim::SetPipeOutListener(printer_, [&](const std::vector<uint8_t>&) {
    std::thread other([&] { duringWrite = plat::WaitForObject(mutex, 0); });
    other.join();
  });
  uint32_t written = 0;
  EXPECT_TRUE(qen::WriteOnce(*io_, kPacket.data(), kPacket.size(), &written));
  sim::SetPipeOutListener(printer_, nullptr);
  EXPECT_EQ(duringWrite, plat::kWaitTimedOut);
  uint32_t after = 0;
  std::thread other([&] {
    after = plat::WaitForObject(mutex, 0);
    if (after == plat::kWaitSignalled) plat::ReleaseMutexObject(mutex);
  });
  other.join();
  EXPECT_EQ(after, plat::kWaitSignalled);
}

}  // namespace
