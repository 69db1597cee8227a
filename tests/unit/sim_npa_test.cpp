// Virtual NPA printers driven through the seam as the module drives them:
// one-shot writes to \PIPE00 and asynchronous reads of \PIPE01, on the
// scaled clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_devices.h"
#include "platform/sim/sim_npa.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Transfers = std::vector<Bytes>;

const char* const kPrinterId = "MFG:Quenrix;CMD:QNPAP;MODEL:Laser 5;";

// Sole owner of one handle. Copying is deleted because two owners would close the same handle
// twice, and closing on every way out of a scope keeps the handle count that TearDown compares
// unchanged.
class Owned {
 public:
  // Takes the handle over whether or not the call that made it succeeded; an invalid one is kept
  // for valid() to report and is not closed.
  explicit Owned(plat::Handle h = plat::kInvalidHandle) : h_(h) {}
  ~Owned() {
    if (plat::IsValid(h_)) plat::CloseObject(h_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  plat::Handle get() const { return h_; }
  bool valid() const { return plat::IsValid(h_); }

 private:
  plat::Handle h_;
};

std::string PipePath(sim::DeviceId id, const char* pipe) {
  return sim::InterfacePath(id, sim::kPrintingClass) + "\\" + pipe;
}

// The one-shot write: open \PIPE00, write, close.
bool Send(sim::DeviceId id, const Bytes& bytes, uint32_t* written = nullptr) {
  // No overlapped flag here, so the write holds the calling thread until the printer has taken or
  // refused it. Tests that stall writes for an unlimited time therefore write from a second
  // thread.
  Owned out(plat::OpenPath(PipePath(id, "PIPE00").c_str(), plat::kGenericWrite, 3, nullptr,
                           plat::kOpenExisting, 0, nullptr));
  if (!out.valid()) return false;
  uint32_t n = 0;
  // `n` is handed out on failure as well as on success, so a caller can look at the count of a
  // refused write. An empty `bytes` is still written, as a zero-length write.
  const bool ok = plat::WriteToFile(out.get(), bytes.data(), static_cast<uint32_t>(bytes.size()), &n);
  if (written != nullptr) *written = n;
  return ok;
}

// Runs the completion routines queued to the calling thread. The event is never set, so with a
// timeout of 0 a wait ends either because routines ran, and the loop goes round again, or because
// none were left. It has to be called on the thread that started the reads, since routines are
// queued to that thread.
void RunQueuedRoutines() {
  Owned event(plat::CreateEventObject(true, false));
  while (plat::WaitForObjectAlertable(event.get(), 0) == plat::kWaitIoCompletion) {
  }
}

// Reads \PIPE01 as the module's reader does: one asynchronous read of `size`
// bytes at a time, each waited for alertably up to `waitMs`; stops at the
// first read that times out (cancelled) or after `most` transfers.
Transfers Receive(sim::DeviceId id, uint32_t waitMs, size_t most = 64, uint32_t size = 32) {
  Owned in(plat::OpenPath(PipePath(id, "PIPE01").c_str(), plat::kGenericRead, 3, nullptr,
                          plat::kOpenExisting, plat::kFileFlagOverlapped, nullptr));
  Transfers got;
  if (!in.valid()) return got;
  Owned event(plat::CreateEventObject(true, false));
  // `waitMs` applies to each read and not to the whole call: a call that gets three transfers and
  // then silence spends a full `waitMs` on the fourth read. Reaching `most` ends the loop without
  // that last wait, which matters to tests that measure time.
  while (got.size() < most) {
    // Record and buffer are made anew for each read and must stay alive until its routine has run,
    // which is why both ways out below settle the read first.
    plat::AsyncRead record{};
    plat::PrepareAsyncRead(&record, event.get());
    Bytes buffer(size);
    if (!plat::StartAsyncRead(in.get(), buffer.data(), size, &record)) break;
    uint32_t n = 0;
    // Only a wait ended by a completion routine counts as a finished read. Every other result is
    // taken as giving up.
    if (plat::WaitForObjectAlertable(event.get(), waitMs) != plat::kWaitIoCompletion) {
      plat::CancelPendingIo(in.get());
      // Waiting (true) for the cancelled read to end keeps `buffer` and `record` in scope for as
      // long as the read can still touch them.
      plat::GetAsyncReadResult(in.get(), &record, &n, true);
      RunQueuedRoutines();  // the cancelled read's routine reads `record`
      break;
    }
    // No waiting is needed here: the routine has already run, so the result is there.
    if (!plat::GetAsyncReadResult(in.get(), &record, &n, false)) break;
    // Only the `n` bytes received are kept. A transfer of zero bytes is stored as an empty entry
    // and does not end the loop.
    got.emplace_back(buffer.begin(), buffer.begin() + n);
  }
  RunQueuedRoutines();
  return got;
}

// Drops the transfer boundaries and keeps the byte order, so that answers can be compared when
// reads cut them differently from the way they were sent.
Bytes Joined(const Transfers& transfers) {
  Bytes all;
  for (const Bytes& t : transfers) all.insert(all.end(), t.begin(), t.end());
  return all;
}

// The flags byte of each packet read, one packet per transfer.
std::vector<uint8_t> FlagsOf(const Transfers& transfers) {
  std::vector<uint8_t> flags;
  // The flags are the fourth byte: {A5, 00, 02, 92, 00} gives 0x92. A transfer too short to have
  // one gives 0xEE, which matches none of the expected lists and so shows up as a failure.
  for (const Bytes& t : transfers) flags.push_back(t.size() > 3 ? t[3] : 0xEE);
  return flags;
}

// Polls on the real clock, for conditions that another thread brings about. `ms` counts tries with
// a sleep of at least 1 ms between them, so the true limit can be longer. The condition is tested
// once more after the last sleep.
template <typename Done>
bool WaitReal(Done done, int ms = 5000) {
  for (int i = 0; i < ms; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Layout of a packet: 0xA5, a two-byte length with the high byte first, flags, command, data. The
// length counts everything after itself, so here 3 stands for flags, command 0x10 and one data
// byte, and the whole packet is 3 + 3 = 6 bytes.
const Bytes kQuery10 = {0xA5, 0x00, 0x03, 0x00, 0x10, 0x01};
// Command byte 0x00 with three data bytes: length 5, 8 bytes in all.
const Bytes kPrintPacket = {0xA5, 0x00, 0x05, 0x00, 0x00, 'a', 'b', 'c'};

// For command 0xE0 the byte after the command is the sub-command, by which rules can be chosen.
// Length 4 covers flags, command, `sub` and a final zero.
Bytes QueryE0(uint8_t sub) { return {0xA5, 0x00, 0x04, 0x00, 0xE0, sub, 0x00}; }

class SimNpa : public ::testing::Test {
 protected:
  // The order matters: Reset gives an empty machine, the time scale is set on that machine, and
  // leftover routines run before the handles are counted. The printer is plugged in after the
  // count, so a handle kept open by the plug-in or the attach would also fail TearDown.
  void SetUp() override {
    ASSERT_TRUE(sim::Reset());
    sim::SetTimeScale(100);
    RunQueuedRoutines();
    handlesBefore_ = sim::OpenHandleCount();
    printer_ = sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "AB12CD", kPrinterId));
    ASSERT_TRUE(sim::AttachNpaPrinter(printer_));
  }
  void TearDown() override {
    // Handles and threads are checked before Reset, while the machine still shows what the test
    // left behind. Routines run first so that no read is left half finished on this thread.
    RunQueuedRoutines();
    EXPECT_EQ(sim::OpenHandleCount(), handlesBefore_);
    EXPECT_EQ(sim::LiveThreadCount(), 0u);
    sim::Reset();
    // After Reset the old id must no longer name an NPA printer.
    EXPECT_FALSE(sim::HasNpaPrinter(printer_));
  }

  sim::DeviceId printer_ = sim::kNoDevice;
  size_t handlesBefore_ = 0;
};

// ---------------------------------------------------------------- framing

struct FramingCase {
  const char* name;
  sim::NpaReply reply;
  Bytes request;
  // One entry per transfer, not per packet: a packet may be spread over several transfers, and a
  // transfer may hold parts of two.
  Transfers expected;
};

sim::NpaReply Reply(Bytes data, uint8_t flags = 0) {
  sim::NpaReply r;
  r.data = std::move(data);
  r.flags = flags;
  return r;
}

// Changes a copy of the reply through `f` and returns it, so that a table row can set a single
// field in place. The generic lambdas in the table take the reply by reference.
template <typename F>
sim::NpaReply With(sim::NpaReply r, F f) {
  f(r);
  return r;
}

TEST(NpaFraming, AnswersAreFramedAndCutAsConfigured) {
  // In the three-packet row the five data bytes are shared out as 2, 2 and 1. The first two
  // packets carry flags 0x80 | 0x20 = 0xA0 and the last one 0x80 alone. In the 0xE0 rows the
  // sub-command goes before the data and is counted in the length, so one data byte gives length
  // 4. The echo row shows that the request's data replaces the reply's own {9}.
  const std::vector<FramingCase> cases = {
      {"one packet, the request's command", Reply({1, 2}, 0x40), kQuery10,
       {{0xA5, 0x00, 0x04, 0x40, 0x10, 1, 2}}},
      {"0xE0: the request's sub-command first", Reply({7}), QueryE0(0x12),
       {{0xA5, 0x00, 0x04, 0x00, 0xE0, 0x12, 7}}},
      {"0xE0: another sub-command", With(Reply({7}), [](auto& r) { r.subCommand = 0x13; }),
       QueryE0(0x12), {{0xA5, 0x00, 0x04, 0x00, 0xE0, 0x13, 7}}},
      {"another command byte", With(Reply({}), [](auto& r) { r.command = 0x44; }), kQuery10,
       {{0xA5, 0x00, 0x02, 0x00, 0x44}}},
      {"echo of the request's data", With(Reply({9}), [](auto& r) { r.echoData = true; }),
       sim::kLoopBackPacket, {{0xA5, 0x00, 0x06, 0x00, 0x03, 0x04, 0x20, 0x20, 0x20}}},
      {"three packets, continue bit on all but the last",
       With(Reply({1, 2, 3, 4, 5}, 0x80), [](auto& r) { r.packets = 3; }), kQuery10,
       {{0xA5, 0x00, 0x04, 0xA0, 0x10, 1, 2},
        {0xA5, 0x00, 0x04, 0xA0, 0x10, 3, 4},
        {0xA5, 0x00, 0x03, 0x80, 0x10, 5}}},
      {"garbage travels with the first packet",
       With(Reply({1}), [](auto& r) { r.garbage = {0x00, 0x11}; }), kQuery10,
       {{0x00, 0x11, 0xA5, 0x00, 0x03, 0x00, 0x10, 1}}},
      {"odd transfers cut across packets, empty transfer kept",
       With(Reply({1, 2}), [](auto& r) {
         // One garbage byte and two packets of 6 bytes make 13. The configured sizes 3, 0 and 7
         // use up 10, and the 3 bytes left over form a last transfer of their own.
         r.packets = 2;
         r.garbage = {0x42};
         r.chunkSizes = {3, 0, 7};
       }),
       kQuery10,
       {{0x42, 0xA5, 0x00}, {}, {0x03, 0x20, 0x10, 1, 0xA5, 0x00, 0x03}, {0x00, 0x10, 2}}},
      {"raw bytes as they stand", With(Reply({}), [](auto& r) {
         // Raw bytes go out without a check or a frame: a length of 1 could not even cover flags
         // and command.
         r.raw = Bytes{0xA5, 0x00, 0x01, 0x00};
       }),
       kQuery10, {{0xA5, 0x00, 0x01, 0x00}}},
      {"silent", With(Reply({1}), [](auto& r) { r.silent = true; }), kQuery10, {}},
  };
  for (const FramingCase& c : cases) {
    // Works on the framing function alone, with no printer or clock. A silent reply yields no
    // transfers at all, which differs from one empty transfer.
    EXPECT_EQ(sim::NpaAnswerTransfers(c.reply, c.request), c.expected) << c.name;
  }
}

TEST(NpaFraming, LongDataIsSplitSoEveryLengthFits) {
  // A two-byte length reaches at most 65535, so 70000 data bytes cannot go into one packet, and
  // the split happens although no packet count was set.
  sim::NpaReply r = Reply(Bytes(70000, 0x5A));
  const Transfers t = sim::NpaAnswerTransfers(r, kQuery10);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0][3], sim::kNpaContinueBit);
  // Half of the 70000 bytes, plus 3 bytes of marker and length and 2 of flags and command.
  EXPECT_EQ(t[0].size(), 35000u + 5);
  // The length read back is 35000 + 2 = 35002 (0x88BA). Adding the 3 bytes it does not count gives
  // the transfer's 35005.
  EXPECT_EQ((t[1][1] << 8 | t[1][2]) + 3u, t[1].size());
  EXPECT_EQ(sim::kStartNpaModePacket.size(), 0x10u + 3);
}

// ---------------------------------------------------------------- answers

TEST_F(SimNpa, AnswerComesAfterItsLatencyOnTheSimulatedClock) {
  sim::SetNpaRule(printer_, 0x10, sim::NpaAnswer({1, 2}, 0x40, 2000));
  const auto real0 = std::chrono::steady_clock::now();
  const uint32_t t0 = plat::TickCount();
  ASSERT_TRUE(Send(printer_, kQuery10));
  // The read that gives up here is cancelled, and the answer must still reach the next one:
  // cancelling a read may not swallow data that is due later.
  EXPECT_TRUE(Receive(printer_, 1000).empty());  // not yet
  // Stops after one transfer. Without that limit a second read would wait 3000 ms more and push
  // `waited` past the upper bound checked below.
  const Transfers got = Receive(printer_, 3000, 1);
  const uint32_t waited = plat::TickCount() - t0;
  EXPECT_EQ(got, (Transfers{{0xA5, 0x00, 0x04, 0x40, 0x10, 1, 2}}));
  EXPECT_GE(waited, 2000u);
  EXPECT_LT(waited, 4000u);
  // More than 2000 simulated milliseconds must pass in under one real second, which holds only if
  // the waits follow the scaled clock.
  EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::milliseconds(1000));
  EXPECT_EQ(sim::NpaPackets(printer_), Transfers{kQuery10});
  EXPECT_EQ(sim::NpaRepliesSent(printer_), 1u);
}

TEST_F(SimNpa, ChunkedAnswerArrivesTransferByTransferAsConfigured) {
  // The stream is 3 garbage bytes, 40 data bytes, two frames of 5 and one sub-command byte: 54 in
  // all. After chunks of 3 and 5, 46 bytes remain, fewer than the 50 allowed, and 32-byte reads
  // take them as 32 and 14.
  sim::NpaReply r = Reply(Bytes(40, 0x33));
  r.packets = 2;
  r.garbage = {0x00, 0x11, 0x22};
  r.chunkSizes = {3, 5, 50};
  r.gapMs = 400;
  sim::SetNpaRule(printer_, 0xE0, 0x12, sim::NpaRule{{r}});
  const uint32_t t0 = plat::TickCount();
  ASSERT_TRUE(Send(printer_, QueryE0(0x12)));
  const Transfers got = Receive(printer_, 3000);
  // A 32-byte read never joins two transfers and takes at most 32 bytes.
  std::vector<size_t> sizes;
  for (const Bytes& t : got) sizes.push_back(t.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 5, 32, 14}));
  EXPECT_EQ(Joined(got), Joined(sim::NpaAnswerTransfers(r, QueryE0(0x12))));
  EXPECT_GE(plat::TickCount() - t0, 800u);  // two gaps
}

TEST_F(SimNpa, RulesByCommandAndSubCommandThenTheDefault) {
  // Three rules that could all match the first request: the one for the sub-command wins over the
  // one for the command, and that one over the default.
  sim::SetNpaRule(printer_, 0xE0, 0x12, sim::NpaAnswer({'x'}));
  sim::SetNpaRule(printer_, 0xE0, sim::NpaAnswer({'y'}));
  sim::SetNpaDefaultRule(printer_, sim::NpaAnswer({'z'}));
  struct Case {
    Bytes request;
    Bytes answer;
  };
  const std::vector<Case> cases = {
      {QueryE0(0x12), {0xA5, 0x00, 0x04, 0x00, 0xE0, 0x12, 'x'}},
      {QueryE0(0x13), {0xA5, 0x00, 0x04, 0x00, 0xE0, 0x13, 'y'}},
      {kQuery10, {0xA5, 0x00, 0x03, 0x00, 0x10, 'z'}},
      // A sub-command rule of 0xE0 does not catch another command.
      {{0xA5, 0x00, 0x03, 0x00, 0x22, 0x12}, {0xA5, 0x00, 0x03, 0x00, 0x22, 'z'}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Send(printer_, c.request));
    // The command byte is printed as an int because a uint8_t would come out as a character.
    EXPECT_EQ(Receive(printer_, 500), Transfers{c.answer}) << int(c.request[4]);
  }
  // Without rules the printer stays silent; the mode packet is never answered.
  sim::ClearNpaRules(printer_);
  ASSERT_TRUE(Send(printer_, QueryE0(0x12)));
  // The default rule is back before the mode packet is sent, so silence cannot be put down to a
  // missing rule. It also shows that the 0xE0 request sent without rules is not answered
  // afterwards.
  sim::SetNpaDefaultRule(printer_, sim::NpaAnswer({'z'}));
  ASSERT_TRUE(Send(printer_, sim::kStartNpaModePacket));
  EXPECT_TRUE(Receive(printer_, 5000).empty());
  // Counts requests whether or not they were answered: two from the table and the one sent without
  // rules.
  EXPECT_EQ(sim::NpaRequestCount(printer_, 0xE0), 3u);
  EXPECT_EQ(sim::NpaRequestCount(printer_, 0xA4), 1u);
}

TEST_F(SimNpa, BusyNTimesThenAcknowledgedAndTheErrorBit) {
  sim::SetNpaRule(printer_, 0x00, sim::NpaBusyThenAck(3));
  sim::SetNpaRule(printer_, 0x10, sim::NpaAnswer({}, sim::kNpaErrorBit));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Send(printer_, kPrintPacket));
  // All five packets are sent before anything is read, so answers must queue up in order: three
  // busy ones, then acknowledgements for as long as packets come.
  EXPECT_EQ(FlagsOf(Receive(printer_, 500)), (std::vector<uint8_t>{0x92, 0x92, 0x92, 0x00, 0x00}));
  ASSERT_TRUE(Send(printer_, kQuery10));
  EXPECT_EQ(Receive(printer_, 500), (Transfers{{0xA5, 0x00, 0x02, 0x80, 0x10}}));
  // A rule set again starts its count afresh.
  sim::SetNpaRule(printer_, 0x00, sim::NpaBusyThenAck(1));
  ASSERT_TRUE(Send(printer_, kPrintPacket));
  ASSERT_TRUE(Send(printer_, kPrintPacket));
  EXPECT_EQ(FlagsOf(Receive(printer_, 500)), (std::vector<uint8_t>{0x92, 0x00}));
  // Print packets of any command byte are answered with command byte 0x00.
  sim::SetNpaRule(printer_, 0x07, sim::NpaBusyThenAck(0));
  ASSERT_TRUE(Send(printer_, {0xA5, 0x00, 0x03, 0x00, 0x07, 'd'}));
  EXPECT_EQ(Receive(printer_, 500), (Transfers{{0xA5, 0x00, 0x02, 0x00, 0x00}}));
}

TEST_F(SimNpa, LateAnswerArrivesAfterTheReaderGaveUp) {
  sim::NpaReply first;
  first.silent = true;
  sim::NpaReply late = Reply({5});
  late.latencyMs = 25000;
  // A rule's replies are used in list order, one per request, so despite its name `first` belongs
  // to the second request.
  sim::SetNpaRule(printer_, 0x10, sim::NpaRule{{late, first}});
  ASSERT_TRUE(Send(printer_, kQuery10));
  ASSERT_TRUE(Send(printer_, kQuery10));  // the second one is not answered
  // The read gives up at about 20000 ms with the answer due at 25000. The next call waits up to
  // 10000 ms more and so covers the due time.
  EXPECT_TRUE(Receive(printer_, 20000).empty());
  // Replies are counted when they are delivered and not when they are scheduled: still 0 here, and
  // 1 after the next read.
  EXPECT_EQ(sim::NpaRepliesSent(printer_), 0u);
  EXPECT_EQ(Receive(printer_, 10000), (Transfers{{0xA5, 0x00, 0x03, 0x00, 0x10, 5}}));
  EXPECT_EQ(sim::NpaRepliesSent(printer_), 1u);
  EXPECT_TRUE(Receive(printer_, 3000).empty());
}

TEST_F(SimNpa, LoopBackEcho) {
  const Bytes echo = {0xA5, 0x00, 0x06, 0x00, 0x03, 0x04, 0x20, 0x20, 0x20};
  // No rule has been set: the echo is built into the printer, and only its flags byte can be
  // configured.
  ASSERT_TRUE(Send(printer_, sim::kLoopBackPacket));
  EXPECT_EQ(Receive(printer_, 500), Transfers{echo});

  sim::NpaPrinterConfig config;
  config.loopBackFlags = 0xD0;
  sim::SetNpaConfig(printer_, config);
  ASSERT_TRUE(Send(printer_, sim::kLoopBackPacket));
  EXPECT_EQ(FlagsOf(Receive(printer_, 500)), std::vector<uint8_t>{0xD0});

  // A near miss is an ordinary 0x03 request; a rule for 0x03 replaces the echo.
  ASSERT_TRUE(Send(printer_, {0xA5, 0x00, 0x06, 0x50, 0x03, 0x04, 0x20, 0x20, 0x21}));
  EXPECT_TRUE(Receive(printer_, 500).empty());
  sim::SetNpaRule(printer_, sim::kNpaLoopBackCommand, sim::NpaSilent());
  ASSERT_TRUE(Send(printer_, sim::kLoopBackPacket));
  EXPECT_TRUE(Receive(printer_, 500).empty());
}

// ---------------------------------------------------------------- unsolicited

TEST_F(SimNpa, UnsolicitedPacketsOnDemandAndOnATimer) {
  ASSERT_TRUE(sim::NpaSendUnsolicited(printer_, 0xF1, Reply({0xAB}, 0x01)));
  EXPECT_EQ(Receive(printer_, 500), (Transfers{{0xA5, 0x00, 0x03, 0x01, 0xF1, 0xAB}}));

  const uint32_t t0 = plat::TickCount();
  ASSERT_TRUE(sim::NpaSendUnsolicitedEvery(printer_, 1000, 0xF5, Reply({})));
  const Transfers got = Receive(printer_, 3000, 3);
  EXPECT_EQ(got, Transfers(3, Bytes{0xA5, 0x00, 0x02, 0x00, 0xF5}));
  // Three packets take three full periods, so the first one comes a period after the call and not
  // at once.
  EXPECT_GE(plat::TickCount() - t0, 3000u);
  sim::NpaStopUnsolicited(printer_);
  // One may have been on its way when the timer stopped; no more come.
  EXPECT_LE(Receive(printer_, 10000).size(), 1u);

  // A detached printer's timer stops too.
  ASSERT_TRUE(sim::NpaSendUnsolicitedEvery(printer_, 500, 0xF5, Reply({})));
  sim::DetachNpaPrinter(printer_);
  EXPECT_TRUE(Receive(printer_, 2000).empty());
  EXPECT_FALSE(sim::NpaSendUnsolicited(printer_, 0xF1, Reply({})));
}

// ---------------------------------------------------------------- NPA mode

TEST_F(SimNpa, AnswersOnlyInNpaModeAndForgetsItOnReplug) {
  sim::NpaPrinterConfig config;
  config.needsNpaMode = true;
  // The printer is attached already from SetUp; attaching it again with another configuration is
  // accepted.
  ASSERT_TRUE(sim::AttachNpaPrinter(printer_, config));
  sim::SetNpaRule(printer_, 0x10, sim::NpaAnswer({1}));
  const Transfers answer = {{0xA5, 0x00, 0x03, 0x00, 0x10, 1}};

  EXPECT_FALSE(sim::NpaModeOn(printer_));
  ASSERT_TRUE(Send(printer_, kQuery10));
  // The built-in echo is held back as well until the mode packet has arrived.
  ASSERT_TRUE(Send(printer_, sim::kLoopBackPacket));
  EXPECT_TRUE(Receive(printer_, 500).empty());
  ASSERT_TRUE(Send(printer_, sim::kStartNpaModePacket));
  EXPECT_TRUE(sim::NpaModeOn(printer_));
  ASSERT_TRUE(Send(printer_, kQuery10));
  EXPECT_EQ(Receive(printer_, 500), answer);

  // Replugging clears the mode but not the rules: the last answer below comes without the rule
  // being set again.
  ASSERT_TRUE(sim::Unplug(printer_));
  ASSERT_TRUE(sim::Replug(printer_));
  EXPECT_FALSE(sim::NpaModeOn(printer_));
  ASSERT_TRUE(Send(printer_, kQuery10));
  EXPECT_TRUE(Receive(printer_, 500).empty());
  ASSERT_TRUE(Send(printer_, sim::kStartNpaModePacket));
  ASSERT_TRUE(Send(printer_, kQuery10));
  EXPECT_EQ(Receive(printer_, 500), answer);
  // Two queries were answered and two ignored. All four count, and the count carries on across the
  // replug.
  EXPECT_EQ(sim::NpaRequestCount(printer_, 0x10), 4u);
}

// ---------------------------------------------------------------- writes

TEST_F(SimNpa, EveryWriteIsRecordedAndTold) {
  sim::SetNpaDefaultRule(printer_, sim::NpaAnswer({}));
  // A write counts as packets only if they fill it exactly. Here two packets of 5 bytes do; in the
  // next write one spare byte makes the whole write raw, its leading packet included. In the
  // third, length 1 is below the 2 that flags and command need.
  const Bytes twoPackets = {0xA5, 0x00, 0x02, 0x00, 0x10, 0xA5, 0x00, 0x02, 0x00, 0x11};
  const Bytes packetThenJunk = {0xA5, 0x00, 0x02, 0x00, 0x10, 0x00};
  const Bytes tooShortLength = {0xA5, 0x00, 0x01, 0x00, 0x10};
  const Bytes text = {'%', '!', 'P', 'S'};
  for (const Bytes& w : {twoPackets, packetThenJunk, tooShortLength, text, Bytes{}}) {
    ASSERT_TRUE(Send(printer_, w));
  }
  const std::vector<sim::NpaWriteRecord> writes = sim::NpaWrites(printer_);
  ASSERT_EQ(writes.size(), 5u);
  EXPECT_EQ(writes[0].bytes, twoPackets);
  EXPECT_FALSE(writes[0].raw);
  // The empty write is recorded too, and as raw.
  for (size_t i = 1; i < 5; ++i) EXPECT_TRUE(writes[i].raw) << i;
  EXPECT_LE(writes[0].tick, writes[4].tick);
  EXPECT_EQ(sim::NpaPackets(printer_),
            (Transfers{{0xA5, 0x00, 0x02, 0x00, 0x10}, {0xA5, 0x00, 0x02, 0x00, 0x11}}));
  // Raw bytes are kept as one run in order of writing, to which the empty write adds nothing.
  Bytes raw = packetThenJunk;
  raw.insert(raw.end(), tooShortLength.begin(), tooShortLength.end());
  raw.insert(raw.end(), text.begin(), text.end());
  EXPECT_EQ(sim::NpaRawBytes(printer_), raw);
  EXPECT_EQ(sim::NpaRawByteCount(printer_), raw.size());
  // Only the two packets were answered; raw data never is.
  EXPECT_EQ(Receive(printer_, 500).size(), 2u);

  sim::ClearNpaRecords(printer_);
  EXPECT_TRUE(sim::NpaWrites(printer_).empty());
  sim::NpaPrinterConfig counting;
  // With this off the content is dropped, but the total and the size in each record go on being
  // kept.
  counting.keepRawBytes = false;
  sim::SetNpaConfig(printer_, counting);
  ASSERT_TRUE(Send(printer_, Bytes(1000, 'x')));
  EXPECT_TRUE(sim::NpaRawBytes(printer_).empty());
  EXPECT_EQ(sim::NpaRawByteCount(printer_), 1000u);
  EXPECT_EQ(sim::NpaWrites(printer_).at(0).size, 1000u);
}

TEST_F(SimNpa, RawDataIsTakenAtTheConfiguredRate) {
  sim::NpaPrinterConfig config;
  config.rawBytesPerSecond = 4000;
  sim::SetNpaConfig(printer_, config);
  uint32_t t0 = plat::TickCount();
  uint32_t written = 0;
  ASSERT_TRUE(Send(printer_, Bytes(2000, 'r'), &written));
  const uint32_t rawMs = plat::TickCount() - t0;
  EXPECT_EQ(written, 2000u);
  // 2000 bytes at 4000 bytes a second take 500 ms. The upper bound is generous because real
  // scheduling delays are stretched by the clock's scale.
  EXPECT_GE(rawMs, 500u);
  EXPECT_LT(rawMs, 1500u);
  // Packets are not paced.
  t0 = plat::TickCount();
  ASSERT_TRUE(Send(printer_, kPrintPacket));
  EXPECT_LT(plat::TickCount() - t0, 400u);
}

TEST_F(SimNpa, WriteFailuresInTheMiddleOfAJob) {
  // Lets two writes pass and then fails two. Send opens the pipe anew each time, so the count
  // belongs to the printer and not to a handle. Writes 2 and 3 fail and leave no bytes behind.
  sim::NpaFailWritesAfter(printer_, 2, 2, plat::err::kGenFailure);
  std::vector<bool> results;
  for (int i = 0; i < 5; ++i) results.push_back(Send(printer_, Bytes{'b', uint8_t('0' + i)}));
  EXPECT_EQ(results, (std::vector<bool>{true, true, false, false, true}));
  EXPECT_EQ(sim::NpaRawBytes(printer_), (Bytes{'b', '0', 'b', '1', 'b', '4'}));
}

TEST_F(SimNpa, StalledWritesBlockUntilTimeOrRelease) {
  // For a while, on the simulated clock.
  sim::NpaStallWrites(printer_, 3000);
  uint32_t t0 = plat::TickCount();
  ASSERT_TRUE(Send(printer_, kPrintPacket));
  EXPECT_GE(plat::TickCount() - t0, 3000u);
  t0 = plat::TickCount();
  ASSERT_TRUE(Send(printer_, kPrintPacket));  // one stall only
  EXPECT_LT(plat::TickCount() - t0, 2000u);

  // Until released, and the answer follows the end of the write.
  sim::SetNpaRule(printer_, 0x00, sim::NpaAnswer({}));
  sim::NpaStallWrites(printer_, plat::kInfinite);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    Send(printer_, kPrintPacket);
    done = true;
  });
  // The checks below mean something only once the writer is inside the stall, so wait for that and
  // not merely for the thread to start.
  ASSERT_TRUE(WaitReal([&] { return sim::NpaStalledWriteCount(printer_) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // 10 s virtual
  EXPECT_FALSE(done.load());
  // Nothing may be queued for reading while the write that asks for it has not ended.
  EXPECT_EQ(sim::QueuedInBytes(printer_), 0u);
  // The release has to come before the join, because an unlimited stall would keep the writer from
  // ever ending.
  sim::NpaReleaseWrites(printer_);
  writer.join();
  EXPECT_EQ(sim::NpaStalledWriteCount(printer_), 0u);
  EXPECT_EQ(Receive(printer_, 500).size(), 1u);
}

// A thread ended by force inside a stalled write leaves nothing locked: the
// printer goes on answering, and a detach lets other stalled writers go.
TEST_F(SimNpa, StalledWriterEndedByForceOrDetached) {
  sim::SetNpaRule(printer_, 0x10, sim::NpaAnswer({1}));
  // Two stalls are armed: the first is used up by the thread ended by force, the second by
  // `other`.
  sim::NpaStallWrites(printer_, plat::kInfinite, 2);
  struct Victim {
    std::string path;
    // Atomic because the victim thread stores it and the test's thread loads it.
    std::atomic<plat::Handle> pipe{plat::kInvalidHandle};
  } victim;
  victim.path = PipePath(printer_, "PIPE00");
  Owned thread(plat::StartThread(
      [](void* a) -> uint32_t {
        auto* v = static_cast<Victim*>(a);
        plat::Handle out = plat::OpenPath(v->path.c_str(), plat::kGenericWrite, 3, nullptr,
                                          plat::kOpenExisting, 0, nullptr);
        // Stored before the write, since nothing after the write runs once the thread has been
        // ended. For the same reason an Owned would not help here: its destructor would not run.
        v->pipe = out;
        uint32_t n = 0;
        plat::WriteToFile(out, kPrintPacket.data(), static_cast<uint32_t>(kPrintPacket.size()), &n);
        return 0;
      },
      &victim, false, nullptr));
  ASSERT_TRUE(WaitReal([&] { return sim::NpaStalledWriteCount(printer_) == 1; }));
  ASSERT_TRUE(plat::TerminateThreadObject(thread.get(), 9));
  EXPECT_EQ(sim::NpaStalledWriteCount(printer_), 0u);
  // Its pipe stays open, as on Windows; the test closes it.
  Owned leftOver(victim.pipe.load());
  EXPECT_TRUE(leftOver.valid());

  std::thread other([&] { Send(printer_, kPrintPacket); });
  ASSERT_TRUE(WaitReal([&] { return sim::NpaStalledWriteCount(printer_) == 1; }));
  sim::DetachNpaPrinter(printer_);
  // Returns only because the detach has let the second stalled write go.
  other.join();
  EXPECT_FALSE(sim::HasNpaPrinter(printer_));
  ASSERT_TRUE(sim::AttachNpaPrinter(printer_));
  sim::SetNpaRule(printer_, 0x10, sim::NpaAnswer({1}));
  ASSERT_TRUE(Send(printer_, kQuery10));
  EXPECT_EQ(Receive(printer_, 500).size(), 1u);
}

// ---------------------------------------------------------------- lifetime

TEST_F(SimNpa, DetachAndResetDropWhatIsStillToCome) {
  sim::SetNpaRule(printer_, 0x10, sim::NpaAnswer({1}, 0, 5000));
  ASSERT_TRUE(Send(printer_, kQuery10));
  sim::DetachNpaPrinter(printer_);
  EXPECT_TRUE(Receive(printer_, 8000).empty());
  ASSERT_TRUE(Send(printer_, kQuery10));  // the device still takes writes
  // The device's own record covers the writes before and after the detach, while the NPA records
  // are gone with the printer.
  EXPECT_EQ(sim::PipeOutWrites(printer_).size(), 2u);
  EXPECT_TRUE(sim::NpaWrites(printer_).empty());
  EXPECT_FALSE(sim::AttachNpaPrinter(99));

  // An answer still to come does not survive an unplug, even when the printer
  // is back before it is due.
  ASSERT_TRUE(sim::AttachNpaPrinter(printer_));
  sim::SetNpaRule(printer_, 0x10, sim::NpaAnswer({1}, 0, 5000));
  ASSERT_TRUE(Send(printer_, kQuery10));
  ASSERT_TRUE(sim::Unplug(printer_));
  ASSERT_TRUE(sim::Replug(printer_));
  EXPECT_TRUE(Receive(printer_, 8000).empty());
  EXPECT_EQ(sim::NpaRepliesSent(printer_), 0u);

  ASSERT_TRUE(sim::AttachNpaPrinter(printer_));
  sim::SetNpaRule(printer_, 0x10, sim::NpaAnswer({1}, 0, 5000));
  ASSERT_TRUE(Send(printer_, kQuery10));
  // Leaves both a delayed answer and a running timer for Reset to drop.
  ASSERT_TRUE(sim::NpaSendUnsolicitedEvery(printer_, 100, 0xF1, Reply({})));
  ASSERT_TRUE(sim::Reset());
  sim::SetTimeScale(100);
  EXPECT_FALSE(sim::HasNpaPrinter(printer_));
  // Plugged in with the same ids, so anything that had outlived Reset would have a matching
  // printer to turn up on.
  printer_ = sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "AB12CD", kPrinterId));
  EXPECT_TRUE(Receive(printer_, 8000).empty());
}

// Host threads on several printers at once while the tests reconfigure them:
// every request is recorded and every answer delivered.
TEST_F(SimNpa, ConcurrentWritersOnSeveralPrinters) {
  const sim::DeviceId second = sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "EF34", kPrinterId));
  ASSERT_TRUE(sim::AttachNpaPrinter(second));
  constexpr int kPerThread = 50;
  // The rules are in place before any thread starts, so even the first request finds one.
  for (sim::DeviceId p : {printer_, second}) sim::SetNpaRule(p, 0x10, sim::NpaAnswer({1}));
  std::vector<std::thread> threads;
  for (sim::DeviceId p : {printer_, second}) {
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([p] {
        for (int i = 0; i < kPerThread; ++i) Send(p, kQuery10);
      });
    }
  }
  // Replaces the rule of one printer and sends unsolicited packets from the other while requests
  // come in. Each new rule equals the old one, so the expected counts do not depend on timing.
  threads.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) {
      sim::SetNpaRule(second, 0x10, sim::NpaAnswer({1}));
      sim::NpaSendUnsolicited(printer_, 0xF1, Reply({}));
      (void)sim::NpaWrites(printer_);
    }
  });
  for (std::thread& t : threads) t.join();
  for (sim::DeviceId p : {printer_, second}) {
    EXPECT_EQ(sim::NpaRequestCount(p, 0x10), 2u * kPerThread);
  }
  // Two writers with 50 requests each give 100 answers, and the 50 unsolicited packets count as
  // replies too: 150.
  EXPECT_EQ(sim::NpaRepliesSent(printer_), 3u * kPerThread);
  EXPECT_EQ(sim::NpaRepliesSent(second), 2u * kPerThread);
  // The limit of 1000 is there because Receive would otherwise stop at 64, short of the 100
  // answers expected.
  EXPECT_EQ(Receive(second, 200, 1000).size(), 2u * kPerThread);
}

}  // namespace
