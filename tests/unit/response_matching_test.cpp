// Response matching on simulated printers: the read thread's start, the five
// wait slices, the discards, and the copy into the caller's buffer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "channel/read_thread.h"
#include "npa/response_matching.h"
#include "printer_fixture.h"

namespace {

using talktest::Bytes;
using talktest::Packet;
using ::testing::HasSubstr;

// Runs qen::GetResponse against a simulated printer that SetUp adds for each test. A test queues
// packets as the device's input, the read thread moves them into the queue of the printer's
// ioFactory, and GetResponse waits on the semaphore there and examines the entries until one fits
// the command asked for. Get wraps that call and leaves the resulting length in length_. Some
// tests start the read thread or release the semaphore beforehand to fix the state GetResponse
// meets, and time limits are measured with plat::TickCount.
class ResponseMatchingTest : public talktest::PrinterFixture {
 protected:
  void SetUp() override {
    PrinterFixture::SetUp();
    printer_ = &AddPrinter();
  }
  int32_t Get(uint8_t cmd, uint8_t sub, Bytes* out, uint32_t capacity, uint8_t* flags = nullptr) {
    // The 0xEE filling shows afterwards whether the buffer was touched. length_ goes in as the
    // capacity and comes back as the number of bytes delivered, 0 when there are none.
    out->assign(capacity, 0xEE);
    length_ = capacity;
    const int32_t result = qen::GetResponse(printer_->ioFactory, printer_->hBidi, cmd, sub,
                                            out->data(), &length_, flags);
    return result;
  }
  qen::UsbPrinter* printer_ = nullptr;
  uint32_t length_ = 0;
};

TEST_F(ResponseMatchingTest, TheFirstCallStartsTheReadThreadAndTheSecondReusesIt) {
  StartLog();
  const Bytes answer = Packet(0x00, 0x10, {0x01, 0x02});
  sim::QueueIn(Device(), answer, 500);
  Bytes out;
  ASSERT_EQ(Get(0x10, 0x01, &out, 64), qen::kResponseDelivered);
  const plat::Handle thread = printer_->ioFactory.hReadThread.load();
  ASSERT_NE(thread, nullptr);
  sim::QueueIn(Device(), answer, 500);
  ASSERT_EQ(Get(0x10, 0x01, &out, 64), qen::kResponseDelivered);
  EXPECT_EQ(printer_->ioFactory.hReadThread.load(), thread);
  EXPECT_EQ(Count(StopLog(), "hReadThread not existing -  started ReadThread and gotten"), 1u);
}

TEST_F(ResponseMatchingTest, NoAnswerGivesUpAfterFiveSlicesAndPauses) {
  StartLog();
  Bytes out;
  const uint32_t start = plat::TickCount();
  EXPECT_EQ(Get(0x10, 0x01, &out, 64), qen::DEVERR_READFAIL);
  const uint32_t spent = plat::TickCount() - start;
  EXPECT_EQ(length_, 0u);
  // Five slices of 3000 ms, each followed by the 1 second pause, make 20000 ms. The upper bound
  // leaves less than the 4000 ms a sixth round would add.
  EXPECT_GE(spent, 20000u);
  EXPECT_LT(spent, 23000u);
  const std::string log = StopLog();
  EXPECT_EQ(Count(log, "GetResponse: returncode is:258 (! WAIT_OBJECT_0), so retry waiting after "
                       "1 sec\n"),
            5u);
  EXPECT_THAT(log, HasSubstr("GetResponse: RESPONSE_WAIT_TIMEOUT occured after a MAX of  15000 "
                             "ms, returning DEVERR_READFAIL \n"));
}

// Each answer arrives after the previous one was taken. The echo comes first
// although its command byte is the one asked for.
TEST_F(ResponseMatchingTest, EchoesAndOtherAnswersAreDiscardedUntilTheMatch) {
  StartLog();
  Bytes echo = talktest::kLoopBack;
  echo[3] = 0xD0;
  const Bytes match = Packet(0x00, 0xE0, {0x12, 0x07});
  sim::QueueInChunks(Device(),
                     {echo, Packet(0x00, 0x11, {0x12}), Packet(0x00, 0xE0, {0x13}), match}, 500,
                     500);
  Bytes out;
  ASSERT_EQ(Get(0xE0, 0x12, &out, 64), qen::kResponseDelivered);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length_), match);
  const std::string log = StopLog();
  EXPECT_EQ(Count(log, "IoFactory::GetResponse(): found our LOOP_BACK_NPA_CMD rsp, delete,  "
                       "LookAgain = TRUE"),
            1u);
  // Counts the 0x11 packet, whose command differs, and the 0xE0 packet with 0x13, where only the
  // sub-command differs: both are logged with the same text.
  EXPECT_EQ(Count(log, "GetResponse: the command byte is different, so delete, and LookAgain \n"),
            2u);
}

TEST_F(ResponseMatchingTest, TheSubCommandCountsOnlyForE0) {
  const Bytes answer = Packet(0x00, 0x10, {0x99});
  sim::QueueIn(Device(), answer, 500);
  Bytes out;
  // Sub-command 0x01 is asked for and the answer carries 0x99, yet it is delivered, since for
  // command 0x10 the command alone decides.
  ASSERT_EQ(Get(0x10, 0x01, &out, 64), qen::kResponseDelivered);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length_), answer);
}

struct CapacityCase {
  const char* name;
  int slack;  // capacity - response length
  int32_t result;
  bool copied;
};

class CapacityTest : public ResponseMatchingTest,
                     public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(CapacityTest, TheWholeResponseFitsOrNothingIsCopied) {
  const Bytes answer = Packet(0x81, 0x10, {0x01, 0x02, 0x03, 0x04});
  sim::QueueIn(Device(), answer, 500);
  Bytes out;
  uint8_t flags = 0;
  // A slack of -1 wraps around in the unsigned sum and still gives one byte less than the
  // response.
  const uint32_t capacity = static_cast<uint32_t>(answer.size() + GetParam().slack);
  ASSERT_EQ(Get(0x10, 0x01, &out, capacity, &flags), GetParam().result);
  // The flags come from the packet even when it is too large to be copied.
  EXPECT_EQ(flags, 0x81);
  if (GetParam().copied) {
    EXPECT_EQ(length_, answer.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + answer.size()), answer);
  } else {
    EXPECT_EQ(length_, 0u);
    EXPECT_EQ(out, Bytes(capacity, 0xEE));
  }
}

INSTANTIATE_TEST_SUITE_P(Capacities, CapacityTest,
                         ::testing::Values(CapacityCase{"Larger", 1, qen::kResponseDelivered, true},
                                           CapacityCase{"Equal", 0, qen::kResponseDelivered, true},
                                           CapacityCase{"OneLess", -1, qen::kResponseTooLarge,
                                                        false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two answers behind one signal: the newer is discarded and the older one,
// already queued, is found without waiting for a signal that never comes.
TEST_F(ResponseMatchingTest, EntriesQueuedTogetherAreAllExamined) {
  qen::IoFactory& io = printer_->ioFactory;
  const Bytes match = Packet(0x00, 0x10, {0x01});
  sim::QueueInChunks(Device(), {match, Packet(0x00, 0x22)});
  ASSERT_NE(qen::StartReadThread(io, printer_->hBidi), nullptr);
  // Both entries have to be queued before Get runs; otherwise it could take the match as it
  // arrives, before the newer packet is in its way.
  ASSERT_TRUE(WaitUntil([&] { return QueueSize(io) == 2; }));
  Bytes out;
  const uint32_t start = plat::TickCount();
  ASSERT_EQ(Get(0x10, 0x01, &out, 64), qen::kResponseDelivered);
  // Less than one 3000 ms slice, so no wait timed out.
  EXPECT_LT(plat::TickCount() - start, 3000u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length_), match);
}

// A signal whose entry is gone uses up its slice without the pause that
// follows a wait that timed out.
TEST_F(ResponseMatchingTest, ASignalWithAnEmptyQueueCountsAsOneSlice) {
  qen::IoFactory& io = printer_->ioFactory;
  // Adds a count with no entry behind it, so the first wait returns at once and finds nothing.
  ASSERT_TRUE(plat::ReleaseSemaphoreObject(io.hSemResponse, 1));
  Bytes out;
  const uint32_t start = plat::TickCount();
  EXPECT_EQ(Get(0x10, 0x01, &out, 64), qen::DEVERR_READFAIL);
  const uint32_t spent = plat::TickCount() - start;
  // The empty signal costs next to no time; the four slices left take 3000 ms and a 1 second pause
  // each, 16000 ms. A fifth timed-out slice would make 20000, above the upper bound.
  EXPECT_GE(spent, 16000u);
  EXPECT_LT(spent, 19000u);
}

TEST_F(ResponseMatchingTest, AShutdownEndsTheWaitAtOnce) {
  Bytes out;
  int32_t result = 0;
  uint32_t spent = 0;
  std::thread waiter([&] {
    const uint32_t start = plat::TickCount();
    result = Get(0x10, 0x01, &out, 64);
    spent = plat::TickCount() - start;
  });
  // The handle appears once Get has started the read thread; the 500 ms after it give the waiter
  // time to reach its wait before the shutdown comes.
  ASSERT_TRUE(WaitUntil([&] { return printer_->ioFactory.hReadThread.load() != nullptr; }));
  plat::SleepMs(500);
  qen::NetShutdownBody();
  waiter.join();
  EXPECT_EQ(result, qen::DEVERR_READFAIL);
  EXPECT_LT(spent, 6000u);
}

}  // namespace
