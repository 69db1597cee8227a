// NetWrite on simulated printers: the three request kinds with their status
// words, results and bytes on PIPE00, the busy resends, the NPA-mode recovery,
// and how calls on one printer and on several printers run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "channel/read_thread.h"
#include "frame/export.h"
#include "printer_fixture.h"

namespace {

using talktest::Bytes;
using talktest::kStartNpaMode;
using talktest::Packet;
using ::testing::HasSubstr;

const Bytes kQuery = Packet(0x00, 0xE0, {0x12, 0x34});
const Bytes kAnswer = Packet(0x00, 0xE0, {0x12, 0x56, 0x78});

struct Outcome {
  uint32_t result;
  uint16_t status;
  uint16_t length;
  Bytes response;
  uint32_t spent;
};

Outcome Write(qen::HBIDI handle, const Bytes& data, uint16_t kind, uint16_t capacity = 64,
              bool wantReply = true) {
  Outcome o{};
  o.status = kind;
  o.length = capacity;
  std::vector<uint8_t> buffer(capacity, 0xEE);
  Bytes copy = data;
  const uint32_t start = plat::TickCount();
  o.result = NetWrite(handle, copy.data(), static_cast<uint32_t>(copy.size()),
                      wantReply ? buffer.data() : nullptr, &o.length, 0x1234, &o.status);
  o.spent = plat::TickCount() - start;
  o.response.assign(buffer.begin(), buffer.begin() + std::min<size_t>(o.length, capacity));
  return o;
}

// The query's answer: A5 00 05 00 E0 12 56 78.
sim::NpaRule AnswerToQuery() { return sim::NpaAnswer({0x56, 0x78}); }

// The reply of every query: its own command byte and data, after `latencyMs`.
sim::NpaRule EchoAfter(uint32_t latencyMs) {
  sim::NpaReply echo;
  echo.echoData = true;
  echo.latencyMs = latencyMs;
  return sim::NpaRule{{echo}};
}

class NetWriteTest : public talktest::PrinterFixture {};

// How the printer meets the query: it answers, it answers only once it has
// been switched into NPA mode, or it never answers.
enum class Answers { Always, InNpaMode, Never };

struct QueryCase {
  const char* name;
  const char* deviceId;
  Answers answers;
  uint16_t capacity;
  uint16_t status;
  uint16_t length;
  std::vector<Bytes> pipeOut;
  uint32_t minSpent;
};

class QueryTest : public NetWriteTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryTest, StatusLengthAndBytesSent) {
  const QueryCase& c = GetParam();
  sim::NpaPrinterConfig npa;
  npa.needsNpaMode = c.answers == Answers::InNpaMode;
  qen::UsbPrinter& printer = AddPrinter(c.deviceId, true, {}, npa);
  if (c.answers != Answers::Never) sim::SetNpaRule(Device(), 0xE0, 0x12, AnswerToQuery());
  const Outcome o = Write(printer.hBidi, kQuery, NPA_QUERY, c.capacity);
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(o.result, kQuery.size());
  EXPECT_EQ(o.length, c.length);
  if (c.length > 0) {
    EXPECT_EQ(o.response, kAnswer);
  }
  EXPECT_EQ(sim::PipeOutWrites(Device()), c.pipeOut);
  EXPECT_GE(o.spent, c.minSpent);
  EXPECT_EQ(printer.ioFactory.rspExpected.load(), 0);
}

const uint16_t kAnswerSize = static_cast<uint16_t>(kAnswer.size());

INSTANTIATE_TEST_SUITE_P(
    Paths, QueryTest,
    ::testing::Values(
        QueryCase{"Answered", talktest::kGenericId, Answers::Always, 64, NETWRITE_OKAY, kAnswerSize,
                  {kQuery}, 0},
        QueryCase{"AnswerFillsTheBufferExactly", talktest::kGenericId, Answers::Always, kAnswerSize,
                  NETWRITE_OKAY, kAnswerSize, {kQuery}, 0},
        QueryCase{"AnswerLargerThanTheBuffer", talktest::kGenericId, Answers::Always,
                  static_cast<uint16_t>(kAnswerSize - 1), NETWRITE_OKAY, 0, {kQuery}, 0},
        QueryCase{"AnsweredAfterNpaMode", talktest::kGenericId, Answers::InNpaMode, 64,
                  NETWRITE_OKAY, kAnswerSize,
                  {kQuery, kStartNpaMode, kQuery}, 20000},
        QueryCase{"UnansweredTwice", talktest::kGenericId, Answers::Never, 64, NETWRITE_TIMEOUT, 0,
                  {kQuery, kStartNpaMode, kQuery}, 40000},
        QueryCase{"UnansweredQnpapPrinterIsNotRetried", talktest::kQnpapId, Answers::Never, 64,
                  NPA_QUERY,
                  0, {kQuery}, 20000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetWriteTest, AQueryWithoutReplyBufferOnlyWrites) {
  qen::UsbPrinter& printer = AddPrinter();
  const Outcome o = Write(printer.hBidi, kQuery, NPA_QUERY, 64, /*wantReply=*/false);
  EXPECT_EQ(o.status, NETWRITE_OKAY);
  EXPECT_EQ(o.result, kQuery.size());
  EXPECT_EQ(printer.ioFactory.hReadThread.load(), nullptr);
  EXPECT_EQ(sim::PipeOutWrites(Device()), std::vector<Bytes>{kQuery});
}

struct FailCase {
  const char* name;
  uint16_t kind;
  uint32_t result;
  uint16_t status;
};

class WriteFailureTest : public NetWriteTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(WriteFailureTest, APipeThatDoesNotOpen) {
  qen::UsbPrinter& printer = AddPrinter();
  sim::FailOpens(Device(), sim::Pipe::Out, 1000);
  const Outcome o = Write(printer.hBidi, kQuery, GetParam().kind);
  EXPECT_EQ(o.result, GetParam().result);
  EXPECT_EQ(o.status, GetParam().status);
  EXPECT_EQ(printer.ioFactory.hReadThread.load(), nullptr) << "no answer may be awaited";
  sim::ClearDeviceFaults(Device());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WriteFailureTest,
    ::testing::Values(FailCase{"Query", NPA_QUERY, NET_FAIL, NETWRITE_NPAFAIL},
                      FailCase{"Print", NPA_PRINT, NET_FAIL, NETWRITE_NPAFAIL},
                      FailCase{"Raw", NON_NPA_PRINT, 0, NETWRITE_NPAFAIL},
                      FailCase{"UnknownKind", 0x82, NET_FAIL, 0x82}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetWriteTest, UnknownKindAndUnknownHandleReleaseTheMutex) {
  qen::UsbPrinter& printer = AddPrinter();
  StartLog();
  EXPECT_EQ(Write(printer.hBidi, kQuery, 0x82).result, static_cast<uint32_t>(NET_FAIL));
  uint16_t status = NPA_QUERY;
  uint16_t length = 0;
  Bytes data = kQuery;
  EXPECT_EQ(NetWrite(999, data.data(), 7, nullptr, &length, 0, &status),
            static_cast<uint32_t>(NET_FAIL));
  EXPECT_EQ(status, NPA_QUERY);
  uint32_t wait = 0;
  std::thread other([&] {
    wait = plat::WaitForObject(printer.ioFactory.hmtxNetWrite, 0);
    if (wait == plat::kWaitSignalled) plat::ReleaseMutexObject(printer.ioFactory.hmtxNetWrite);
  });
  other.join();
  EXPECT_EQ(wait, plat::kWaitSignalled);
  const std::string log = StopLog();
  EXPECT_THAT(log, HasSubstr("NetWrite[1001]: switch(*Status) default, timeSpent: "));
  EXPECT_THAT(log, HasSubstr("Got NetWrite() - Could not validateBidiHandle, returning NET_FAIL"));
}

// ------------------------------------------------------------ NPA_PRINT

const Bytes kPrintPacket = Packet(0x00, 0x20, {0x01, 0x02, 0x03});

struct PrintCase {
  const char* name;
  std::vector<uint8_t> answerFlags;  // one answer per write; the last repeats; empty: silence
  uint32_t result;
  uint16_t status;
  size_t writes;
  uint32_t minSpent;
};

class PrintTest : public NetWriteTest, public ::testing::WithParamInterface<PrintCase> {};

TEST_P(PrintTest, AcknowledgedResentWhileBusyOrGivenUp) {
  sim::SetTimeScale(100);
  qen::UsbPrinter& printer = AddPrinter();
  sim::NpaRule answers;
  for (uint8_t flags : GetParam().answerFlags) {
    sim::NpaReply reply;
    reply.flags = flags;
    reply.command = sim::kNpaPrintAckCommand;
    answers.replies.push_back(reply);
  }
  sim::SetNpaRule(Device(), kPrintPacket[4], answers);
  const Outcome o = Write(printer.hBidi, kPrintPacket, NPA_PRINT);
  EXPECT_EQ(o.result, GetParam().result);
  EXPECT_EQ(o.status, GetParam().status);
  const auto writes = sim::PipeOutWrites(Device());
  EXPECT_EQ(writes.size(), GetParam().writes);
  EXPECT_TRUE(std::all_of(writes.begin(), writes.end(),
                          [](const Bytes& w) { return w == kPrintPacket; }));
  EXPECT_GE(o.spent, GetParam().minSpent);
}

const uint32_t kPrintSize = static_cast<uint32_t>(kPrintPacket.size());

INSTANTIATE_TEST_SUITE_P(
    Answers, PrintTest,
    ::testing::Values(
        PrintCase{"Acknowledged", {0x00}, kPrintSize, NETWRITE_OKAY, 1, 0},
        PrintCase{"BusyThreeTimes", {0x92, 0x92, 0x92, 0x00}, kPrintSize, NETWRITE_OKAY, 4, 15000},
        PrintCase{"ErrorBitThirtyTimes", {0x80}, NET_FAIL, NPA_PRINT, 30, 150000},
        PrintCase{"Unanswered", {}, kPrintSize, NETWRITE_TIMEOUT, 1, 20000}),
    [](const auto& info) { return std::string(info.param.name); });

// The printer answers busy, and from then on its pipe will not open or its
// writes fail: the failed resends count against the limit of 30, so the call
// ends instead of resending for ever.
enum class LostBy { Open, Write };

class LostPipeTest : public NetWriteTest, public ::testing::WithParamInterface<LostBy> {};

TEST_P(LostPipeTest, FailedResendsCountAgainstTheLimit) {
  sim::SetTimeScale(100);
  qen::UsbPrinter& printer = AddPrinter();
  sim::SetNpaRule(Device(), kPrintPacket[4], sim::NpaBusyThenAck(1000));
  Outcome o{};
  std::thread host([&] { o = Write(printer.hBidi, kPrintPacket, NPA_PRINT); });
  // The resend waits 5 s after the busy answer: time to take the pipe away.
  ASSERT_TRUE(WaitUntil([&] { return sim::NpaRepliesSent(Device()) == 1; }));
  if (GetParam() == LostBy::Open) {
    sim::FailOpens(Device(), sim::Pipe::Out, 1000000);
  } else {
    sim::FailWrites(Device(), 1000000);
  }
  host.join();
  sim::ClearDeviceFaults(Device());
  EXPECT_EQ(o.result, static_cast<uint32_t>(NET_FAIL));
  EXPECT_EQ(o.status, NETWRITE_NPAFAIL);
  EXPECT_EQ(sim::NpaWrites(Device()).size(), 1u);
  size_t outOpens = 0;
  for (const auto& r : sim::DeviceOpenLog()) {
    if (r.pipe == sim::Pipe::Out && r.event == sim::DeviceEvent::Open) ++outOpens;
  }
  // The first write, then at most 29 resends of two open attempts each.
  EXPECT_LE(outOpens, 1u + 2u * 29u);
  EXPECT_GE(outOpens, 1u + 29u);
}

INSTANTIATE_TEST_SUITE_P(Ways, LostPipeTest, ::testing::Values(LostBy::Open, LostBy::Write),
                         [](const auto& info) {
                           return info.param == LostBy::Open ? "Open" : "Write";
                         });

// ------------------------------------------------------------ NON_NPA_PRINT

TEST_F(NetWriteTest, RawDataIsWrittenUnchangedWithoutAwaitingAnything) {
  qen::UsbPrinter& printer = AddPrinter();
  const Bytes one = {0x42};
  const Outcome single = Write(printer.hBidi, one, NON_NPA_PRINT);
  // The result equals NET_FAIL's value; only the status word tells.
  EXPECT_EQ(single.result, 1u);
  EXPECT_EQ(single.status, NETWRITE_OKAY);
  Bytes block(4096);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  const Outcome big = Write(printer.hBidi, block, NON_NPA_PRINT);
  EXPECT_EQ(big.result, 4096u);
  EXPECT_EQ(big.status, NETWRITE_OKAY);
  EXPECT_EQ(sim::PipeOutWrites(Device()), (std::vector<Bytes>{one, block}));
  EXPECT_EQ(printer.ioFactory.hReadThread.load(), nullptr);
}

// ------------------------------------------------------------ threads

// Two host threads on one printer: the second query is written only after the
// first has its answer, which the printer sends 2 s after each query.
TEST_F(NetWriteTest, CallsOnOnePrinterRunOneAfterAnother) {
  qen::UsbPrinter& printer = AddPrinter();
  sim::SetNpaDefaultRule(Device(), EchoAfter(2000));
  Outcome a{}, b{};
  std::thread first([&] { a = Write(printer.hBidi, Packet(0x00, 0x31, {0x01}), NPA_QUERY); });
  std::thread second([&] { b = Write(printer.hBidi, Packet(0x00, 0x32, {0x02}), NPA_QUERY); });
  first.join();
  second.join();
  EXPECT_EQ(a.status, NETWRITE_OKAY);
  EXPECT_EQ(b.status, NETWRITE_OKAY);
  EXPECT_EQ(a.response.at(4), 0x31);
  EXPECT_EQ(b.response.at(4), 0x32);
  const std::vector<sim::NpaWriteRecord> writes = sim::NpaWrites(Device());
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_GE(writes[1].tick - writes[0].tick, 2000u) << "two queries were outstanding at once";
}

TEST_F(NetWriteTest, CallsOnDifferentPrintersRunInParallel) {
  constexpr int kPrinters = 4;
  for (int i = 0; i < kPrinters; ++i) {
    AddPrinter();
    sim::SetNpaDefaultRule(Device(i), EchoAfter(5000));
  }
  std::vector<Outcome> outcomes(kPrinters);
  std::vector<std::thread> threads;
  const uint32_t start = plat::TickCount();
  for (int i = 0; i < kPrinters; ++i) {
    threads.emplace_back([&, i] {
      outcomes[i] = Write(printers_[i]->hBidi, Packet(0x00, 0x40, {0x00}), NPA_QUERY);
    });
  }
  for (auto& t : threads) t.join();
  for (const Outcome& o : outcomes) EXPECT_EQ(o.status, NETWRITE_OKAY);
  // One after another they would take 20 s.
  EXPECT_LT(plat::TickCount() - start, 15000u);
}

// NetStartDoc, NetEnumSpecific or a NetClose hold the printer table over a
// write to their own printer, an enumeration the port-name map; a query on
// another printer, whose read thread runs already, is answered meanwhile.
TEST_F(NetWriteTest, AQueryRunsWhileAnotherThreadHoldsTheRegistryMaps) {
  AddPrinter();
  sim::SetNpaDefaultRule(Device(), EchoAfter(0));
  const Bytes query = Packet(0x00, 0x40, {0x00});
  ASSERT_EQ(Write(printers_[0]->hBidi, query, NPA_QUERY).status, NETWRITE_OKAY);
  const plat::Handle holding = plat::CreateEventObject(true, false);
  const plat::Handle answered = plat::CreateEventObject(true, false);
  uint32_t holderWait = plat::kWaitFailed;
  std::thread holder([&] {
    qen::MutexLock table(qen::hmtxDevHbidiMap);
    qen::MutexLock ports(qen::hmtxDevPortNameMap);
    plat::SignalEvent(holding);
    // Far beyond the query's own time-out: reached only if the query or its
    // answer waits for a map.
    holderWait = plat::WaitForObject(answered, 120000);
  });
  ASSERT_EQ(plat::WaitForObject(holding, plat::kInfinite), plat::kWaitSignalled);
  const Outcome o = Write(printers_[0]->hBidi, query, NPA_QUERY);
  plat::SignalEvent(answered);
  holder.join();
  EXPECT_EQ(o.status, NETWRITE_OKAY);
  EXPECT_EQ(holderWait, plat::kWaitSignalled) << "the query waited for a map";
  plat::CloseObject(answered);
  plat::CloseObject(holding);
}

// ---------------------------------------------------------------- whose answer

// A query for command 0x31 carrying one byte that names it; the printer's
// echo of it is that query's answer and no other's.
Bytes Query31(uint8_t tag) { return Packet(0x00, 0x31, {tag}); }

sim::NpaReply EchoReply(uint32_t latencyMs) {
  sim::NpaReply echo;
  echo.echoData = true;
  echo.latencyMs = latencyMs;
  return echo;
}

sim::NpaReply SilentReply() {
  sim::NpaReply silent;
  silent.silent = true;
  return silent;
}

// A query that gives up, and an answer to it that reaches the module before
// the next query is written: the next query must not take it.
struct LateAnswerCase {
  const char* name;
  const char* deviceId;
  std::vector<sim::NpaReply> replies;  // to the 0x31 requests, in order
  uint16_t firstStatus;
  bool secondOnAnotherThread;
};

class LateAnswerTest : public NetWriteTest, public ::testing::WithParamInterface<LateAnswerCase> {};

TEST_P(LateAnswerTest, ANextQueryGetsItsOwnAnswer) {
  const LateAnswerCase& c = GetParam();
  qen::UsbPrinter& printer = AddPrinter(c.deviceId);
  sim::SetNpaRule(Device(), 0x31, sim::NpaRule{c.replies});
  StartLog();
  Outcome first{}, second{};
  std::thread([&] { first = Write(printer.hBidi, Query31(0xAA), NPA_QUERY); }).join();
  EXPECT_EQ(first.status, c.firstStatus);
  EXPECT_EQ(first.length, 0u);
  // The late answer has been read and queued.
  ASSERT_TRUE(WaitUntil([&] { return QueueSize(printer.ioFactory) == 1; }, 600000));
  const auto ask = [&] { second = Write(printer.hBidi, Query31(0xBB), NPA_QUERY); };
  if (c.secondOnAnotherThread) {
    std::thread(ask).join();
  } else {
    ask();
  }
  EXPECT_EQ(second.status, NETWRITE_OKAY);
  EXPECT_EQ(second.response, Query31(0xBB));
  EXPECT_EQ(Count(StopLog(), "NetWrite[1001]: discarded 1 responses that came before the request "
                             "was written \n"),
            1u);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, LateAnswerTest,
    ::testing::Values(
        // Not retried: it gives up after 20 s, the answer comes at 22 s.
        LateAnswerCase{"AfterAnotherThreadsQueryGaveUp", talktest::kQnpapId,
                       {EchoReply(22000), EchoReply(0)}, NPA_QUERY, true},
        // Retried in NPA mode, and the retry's answer comes 25 s after it.
        LateAnswerCase{"AfterATimeOut", talktest::kGenericId,
                       {SilentReply(), EchoReply(25000), EchoReply(0)}, NETWRITE_TIMEOUT, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An old answer whose first bytes the module read before the query was
// written, and whose rest comes after: it is still not the query's answer.
TEST_F(NetWriteTest, AnAnswerBegunBeforeTheQueryIsNotItsAnswer) {
  qen::UsbPrinter& printer = AddPrinter();
  qen::IoFactory& io = printer.ioFactory;
  const Bytes old = Query31(0xAA);
  const Bytes rest(old.begin() + 3, old.end());
  // The printer, in place of its responder: once the query is written, the
  // rest of the old answer, then the query's own.
  sim::SetPipeOutListener(Device(), [&](const std::vector<uint8_t>&) {
    sim::QueueIn(Device(), rest);
    sim::QueueIn(Device(), Query31(0xBB), 500);
  });
  sim::QueueIn(Device(), Bytes(old.begin(), old.begin() + 3));
  ASSERT_NE(qen::StartReadThread(io, printer.hBidi), nullptr);
  // The first bytes are read and the pass waits in its next read for the rest.
  ASSERT_TRUE(WaitUntil([&] {
    return sim::QueuedInBytes(Device()) == 0 && sim::PendingReadCount(Device()) == 1;
  }, 600000));
  StartLog();
  const Outcome o = Write(printer.hBidi, Query31(0xBB), NPA_QUERY);
  EXPECT_EQ(o.status, NETWRITE_OKAY);
  EXPECT_EQ(o.response, Query31(0xBB));
  // The old answer was looked at and thrown away, or, when the query's own
  // answer was queued after it before the matching looked, is left behind
  // with the number of the request before.
  size_t leftBehind = 0;
  plat::WaitForObject(io.hmtxResponseDeque, plat::kInfinite);
  for (const qen::QueuedResponse& r : io.responseQueue) {
    EXPECT_EQ(r.bytes, old);
    EXPECT_NE(r.requestNumber, io.requestNumber.load());
    ++leftBehind;
  }
  plat::ReleaseMutexObject(io.hmtxResponseDeque);
  EXPECT_EQ(Count(StopLog(), "GetResponse: the response was read before the request was written, "
                             "so delete, and LookAgain \n") +
                leftBehind,
            1u);
}

// A query written without a reply buffer is answered all the same; the
// queries written right after it each get their own answer, whether or not
// that answer came, and whether or not a read thread was running.
struct UnclaimedCase {
  const char* name;
  bool open;
  bool firstAnswered;
};

class UnclaimedAnswerTest : public NetWriteTest,
                            public ::testing::WithParamInterface<UnclaimedCase> {};

TEST_P(UnclaimedAnswerTest, LaterQueriesGetTheirOwnAnswers) {
  const UnclaimedCase& c = GetParam();
  qen::UsbPrinter& printer = AddPrinter(talktest::kGenericId, c.open);
  sim::SetNpaRule(Device(), 0x31,
                  sim::NpaRule{{c.firstAnswered ? EchoReply(500) : SilentReply(), EchoReply(500)}});
  StartLog();
  const Outcome unclaimed = Write(printer.hBidi, Query31(0x01), NPA_QUERY, 64, false);
  EXPECT_EQ(unclaimed.status, NETWRITE_OKAY);
  for (uint8_t tag = 0x02; tag <= 0x04; ++tag) {
    const Outcome o = Write(printer.hBidi, Query31(tag), NPA_QUERY);
    EXPECT_EQ(o.status, NETWRITE_OKAY) << "query " << int{tag};
    EXPECT_EQ(o.response, Query31(tag)) << "query " << int{tag};
  }
  const std::string log = StopLog();
  EXPECT_EQ(Count(log, "NetWrite[1001]: discarded the answer to the query written without a reply "
                       "buffer \n"),
            c.firstAnswered ? 1u : 0u);
  EXPECT_EQ(Count(log, "NetWrite[1001]: no answer came to the query written without a reply "
                       "buffer within 20000 ms \n"),
            c.firstAnswered ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Printers, UnclaimedAnswerTest,
    ::testing::Values(UnclaimedCase{"OpenAnswered", true, true},
                      UnclaimedCase{"NotOpenAnswered", false, true},
                      UnclaimedCase{"OpenNeverAnswered", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Two host threads on one printer, queries with and without a reply buffer,
// answers after random delays (seeded) that all come within the time a query
// waits: what the protocol lets the module tell apart. No query may get
// another's answer; one the printer answered too late for is unanswered.
TEST_F(NetWriteTest, TwoThreadsWithRandomDelaysNeverGetAnotherRequestsAnswer) {
  constexpr int kThreads = 2;
  constexpr int kRequests = 12;
  sim::SetTimeScale(20);  // more real time for each wait than at the usual scale
  qen::UsbPrinter& printer = AddPrinter(talktest::kQnpapId);
  std::mt19937 random(13);
  std::uniform_int_distribution<uint32_t> delay(0, 3000);
  std::bernoulli_distribution withoutBuffer(1.0 / 3);
  sim::NpaRule rule;
  for (int i = 0; i < kThreads * kRequests; ++i) rule.replies.push_back(EchoReply(delay(random)));
  sim::SetNpaRule(Device(), 0x31, rule);
  bool wantsReply[kThreads][kRequests];
  for (auto& row : wantsReply) {
    for (bool& wants : row) wants = !withoutBuffer(random);
  }

  Outcome outcomes[kThreads][kRequests];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        outcomes[t][i] = Write(printer.hBidi, Query31(static_cast<uint8_t>(t << 4 | i)),
                               NPA_QUERY, 64, wantsReply[t][i]);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  int answered = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRequests; ++i) {
      if (!wantsReply[t][i]) continue;
      const Outcome& o = outcomes[t][i];
      const uint8_t tag = static_cast<uint8_t>(t << 4 | i);
      if (o.status == NETWRITE_OKAY) {
        ++answered;
        EXPECT_EQ(o.response, Query31(tag)) << "query " << int{tag} << " got another's answer";
      } else {
        EXPECT_EQ(o.status, NPA_QUERY) << "query " << int{tag};
        EXPECT_EQ(o.length, 0u) << "query " << int{tag};
      }
    }
  }
  EXPECT_GT(answered, 0);
}

// Unsolicited packets keep going to the host's callback while queries (one
// without a reply buffer) are answered, and none of them answers a query.
TEST_F(NetWriteTest, UnsolicitedPacketsStillReachTheCallbackBetweenQueries) {
  static std::mutex lock;
  static std::vector<Bytes> called;
  called.clear();
  qen::UsbPrinter& printer = AddPrinter();
  printer.ioFactory.pfnCallBack.store(+[](uint32_t, uint8_t* packet, uint32_t length) -> int32_t {
    std::lock_guard<std::mutex> hold(lock);
    called.emplace_back(packet, packet + length);
    return 0;
  });
  const auto calls = [] {
    std::lock_guard<std::mutex> hold(lock);
    return called.size();
  };
  sim::SetNpaRule(Device(), 0x31, sim::NpaRule{{EchoReply(500)}});
  sim::NpaReply note;
  note.data = {0x07};
  ASSERT_TRUE(sim::NpaSendUnsolicitedEvery(Device(), 300, 0xF1, note));
  Write(printer.hBidi, Query31(0x01), NPA_QUERY, 64, false);
  for (uint8_t tag = 0x02; tag <= 0x03; ++tag) {
    const Outcome o = Write(printer.hBidi, Query31(tag), NPA_QUERY);
    EXPECT_EQ(o.status, NETWRITE_OKAY);
    EXPECT_EQ(o.response, Query31(tag));
  }
  ASSERT_TRUE(WaitUntil([&] { return calls() >= 3; }, 600000));
  sim::NpaStopUnsolicited(Device());
  std::lock_guard<std::mutex> hold(lock);
  for (const Bytes& packet : called) EXPECT_EQ(packet, Packet(0x00, 0xF1, {0x07}));
}

}  // namespace
