// The log reader of the diagnostic tool: small logs written the way the module
// writes them (its line prefix, its stamps, its dump routine), one situation
// each, then cut logs, interleaved threads, foreign lines and the packets.
#include "log_summary.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "frame/log.h"
#include "frame/log_format.h"
#include "log_packets.h"
#include "log_reader.h"
#include "log_text.h"
#include "npa_header_text.h"

namespace {

using qenusb::JoinPackets;
using qenusb::LogSummary;
using qenusb::ParsedLog;
using qenusb::ParseLog;
using qenusb::Summarise;
using qenusb::Tally;

// Builds a log text as LogMessage and the dump routine write it.
class LogText {
 public:
  // Sets the time for the messages added after it, until the next call. The file's prefix shows it
  // in whole seconds; only a caller's stamp carries the milliseconds.
  LogText& At(unsigned h, unsigned m, unsigned s, unsigned ms) {
    time_ = qen::log::TimeText(h, m, s);
    millis_ = ms;
    return *this;
  }
  // One LogMessage: the file's time prefix, the text, a line feed.
  LogText& Message(const std::string& text) {
    // The line feed is added even when the text ends in one, as the log does. A text with its own
    // line feed thus leaves an empty line behind it, which the line counts in
    // SummaryAndPacketTexts include.
    text_ += time_ + ": " + text + "\n";
    return *this;
  }
  // A message whose format begins with the caller's "%s.%u" stamp.
  template <typename... Args>
  LogText& Stamped(const char* format, Args... args) {
    // The time and the milliseconds are put in front of `args`, so `format` must start with a
    // string and an unsigned conversion, and `args` must match the rest.
    return Message(qen::log::Format(format, time_.c_str(), millis_, args...));
  }
  // The single-line routine.
  LogText& Single(const char* text) {
    return Message(qen::log::Format("%s.%u %s\n", time_.c_str(), millis_, text));
  }
  // Each line of the dump becomes a message with its own time prefix. The dump is never truncated,
  // so the reader can get all bytes back.
  LogText& Dump(const char* label, const std::vector<uint8_t>& bytes) {
    for (const std::string& line : qen::log::DumpTexts(label, bytes.data(),
                                                        static_cast<uint32_t>(bytes.size()), false)) {
      Message(line);
    }
    return *this;
  }
  std::string str() const { return text_; }

 private:
  // Used until the first At(): a log that sets no time has 10:00:00.000 throughout.
  std::string time_ = "10:00:00";
  unsigned millis_ = 0;
  std::string text_;
};

// Runs the text through the reader as a stream, the way a log file would be read.
ParsedLog Parse(const std::string& text) {
  std::istringstream in(text);
  return ParseLog(in);
}

// Reduces a printer's tallies to their counts, so that a test can compare the whole map and notice
// an extra tally as well as a missing one. A handle the summary does not know gives an empty map,
// which shows up as a plain mismatch.
std::map<Tally, size_t> Counts(const LogSummary& s, uint32_t handle) {
  std::map<Tally, size_t> counts;
  auto p = s.printers.find(handle);
  if (p == s.printers.end()) return counts;
  for (const auto& t : p->second.tallies) counts[t.first] = t.second.count;
  return counts;
}

// The lines of the module for the parts of a NetWrite call.
LogText& Called(LogText& log, int h, int status) {
  // Makes seven lines of log. The first format starts with two line feeds, so the file's prefix
  // stands alone on a line, an empty line follows, and the text comes third with only the caller's
  // stamp. The other two messages each bring an empty line. `status` tells the kinds of call
  // apart: 0x80 for a query, 0x81 for a print packet and 1 for raw data in the situations below.
  return log
      .Stamped("\n\n%s.%u  NetWrite called with HBIDI:%d, lenData:%d, Function:%x resBufLen:%d, *Status=%d",
               h, 6, 0x12, 64, status)
      .Stamped("%s.%u NetWrite[%d]:  Waiting for hmtxNetWrite \n", h)
      .Stamped("%s.%u NetWrite[%d]:  Got hmtxNetWrite \n", h);
}
// Ends a query's call. The line itself does not say how the query went; the reader has to decide
// that from the lines before it.
LogText& QueryEnd(LogText& log, int h) {
  return log.Stamped("%s.%u NetWrite[%d]: timeSpent : %d milli sec, Released hmtxNetWrite \n", h, 12);
}
// The first silence of the printer. Whether it is final depends on what follows: with NpaMode()
// after it the call goes on, with QueryEnd() right after it the query has timed out.
LogText& NoReply(LogText& log, int h) {
  return log.Stamped("%s.%u NetWrite[%d]: NPA_QUERY (DEVERR_READFAIL) no reply to NPA cmd after %d millisecs\n",
                     h, 15000);
}
// The recovery attempt after NoReply(). It is tallied whether or not an answer comes in the end.
LogText& NpaMode(LogText& log, int h) {
  return log.Stamped("%s.%u NetWrite[%d]: DEVERR_READFAIl, so, NPA_QUERY wrote NPA cmd to set NPA_MODE ON\n", h);
}
// The second silence, after the recovery: the query has failed for good.
LogText& QueryTimeout(LogText& log, int h) {
  return log.Stamped("%s.%u NetWrite[%d]: NPA_QUERY data gotten NETWRITE_TIMEOUT after RESPONSE_WAIT_TIME :%d\n",
                     h, 15000);
}

// Header bytes as the packet text at the end of the file reads them: 0xA5, a two-byte length with
// the high byte first, flags, command, sub-command. The length counts what follows the length
// field, so a packet is 3 bytes longer: 3 + 3 = 6 here, and 5 + 3 = 8 for kAnswer.
const std::vector<uint8_t> kQuery = {0xA5, 0x00, 0x03, 0x00, 0x03, 0x01};
const std::vector<uint8_t> kAnswer = {0xA5, 0x00, 0x05, 0x00, 0x03, 0x01, 0x10, 0x20};

// The discovery of one printer in 14 lines, 7 of them empty. The handle 1001 appears only in the
// last message, together with USB001, and the custom port name only in earlier ones. The reader
// must join the two through USB001, which the mapping message names beside the custom name.
std::string FoundLog() {
  LogText log;
  log.Single("ProcessFoundDevice(): Enter")
      .Single("ProcessFoundDevice(): ModelName:qen_laser_5, szSerialNumber:SN1")
      .Single("ProcessFoundDevice(): szPortName:USB-qen_laser_5(sn1)")
      .Single("ProcessFoundDevice(): unknown prt w/ deviceID:MFG:Other;CMD:SCAN;")
      .Stamped("%s.%u NetEnumSpecificPort(): for portName:%s, mapped to customPortName:%s \n", "USB001",
               "USB-qen_laser_5(sn1)")
      .Message("EnumSpecificPort: Successfully wrote START_NPA_MODE\n")
      .Stamped("%s.%u NetEnumSpecificPort(): for portName:%s, callBack with thePrinter.bibiHandle:%d \n",
               "USB001", 1001);
  return log.str();
}

// Checks the join over the system port, and that the device which is no printer is tallied under
// discovery and not as a printer.
TEST(LogSummaryTest, PrinterFoundWithHandleAndPortNames) {
  const ParsedLog log = Parse(FoundLog());
  EXPECT_EQ(log.unknown, 0u);
  const LogSummary s = Summarise(log);
  ASSERT_EQ(s.printers.count(1001), 1u);
  const qenusb::PrinterSummary& p = s.printers.at(1001);
  EXPECT_EQ(p.portName, "USB-qen_laser_5(sn1)");
  EXPECT_EQ(p.systemPort, "USB001");
  EXPECT_EQ(p.tallies.at(Tally::Reported).count, 1u);
  EXPECT_EQ(s.discoveredPorts, std::vector<std::string>{"USB-qen_laser_5(sn1)"});
  EXPECT_EQ(s.discovery.at("device that is no printer skipped").count, 1u);
}

// Each situation of a NetWrite call, and the tallies it must leave on the
// printer: exactly these, nothing else.
struct Situation {
  // Shown by SCOPED_TRACE when a check fails.
  const char* name;
  std::string text;
  std::map<Tally, size_t> expected;
};

// The order matters at the end: LinesThatNameNoPrinterAreKeptApart takes the last entry by back()
// and expects the read-pipe lines there. Add new situations before it.
std::vector<Situation> Situations() {
  std::vector<Situation> cases;
  {
    LogText log;
    // The query is dumped twice, under two labels, and still counts as one answered query.
    Called(log, 1001, 0x80).Dump("Wrote:", kQuery);
    log.Dump("WRITE    : ", kQuery).Dump("RESPONSE : ", kAnswer);
    QueryEnd(log, 1001);
    cases.push_back({"query answered", log.str(), {{Tally::QueriesAnswered, 1}}});
  }
  {
    LogText log;
    Called(log, 1001, 0x80);
    NoReply(log, 1001);
    NpaMode(log, 1001);
    QueryTimeout(log, 1001);
    QueryEnd(log, 1001);
    cases.push_back({"time-out after NPA-mode recovery", log.str(),
                     {{Tally::QueryTimeouts, 1}, {Tally::NpaModeRecoveries, 1}}});
  }
  {
    LogText log;
    Called(log, 1001, 0x80);
    NoReply(log, 1001);
    NpaMode(log, 1001);
    // This dump stands where the time-out line would be. With no time-out before the call's end
    // the query counts as answered, and as answered after recovery too.
    log.Dump("Wrote after setting NPA mode:", kQuery);
    QueryEnd(log, 1001);
    cases.push_back({"answered after NPA-mode recovery", log.str(),
                     {{Tally::QueriesAnswered, 1}, {Tally::AnsweredAfterRecovery, 1},
                      {Tally::NpaModeRecoveries, 1}}});
  }
  {
    // Printers that take no NPA-mode packet: the first silence is final.
    LogText log;
    Called(log, 1001, 0x80);
    NoReply(log, 1001);
    QueryEnd(log, 1001);
    cases.push_back({"time-out without recovery", log.str(), {{Tally::QueryTimeouts, 1}}});
  }
  {
    LogText log;
    Called(log, 1001, 0x81);
    // Each round logs two messages, but only the one with the flag byte is a resend: two rounds
    // give a count of 2, not 4.
    for (int retry = 1; retry <= 2; ++retry) {
      log.Single("NetWrite(): NPA_PRINT data gotten error bit set  (flags & 0x80) \n")
          .Stamped("%s.%u NetWrite[%d]:  NPA_PRINT data gotten flag byte == 0x92 (printer busy, rejected pkt), so "
                   "resend the PrintPkt after sleeping for %d ms , printDataRetries:%d \n",
                   1001, 5000, retry);
    }
    log.Single("NetWrite():  NPA_PRINT data gotten ACK\n")
        .Stamped("%s.%u NetWrite[%d]: timeSpent : %d milli sec \n", 1001, 10012)
        .Single("NetWrite(): Released hmtxNetWrite \n");
    cases.push_back({"busy resends, then acknowledged", log.str(),
                     {{Tally::BusyResends, 2}, {Tally::PrintAcknowledged, 1}}});
  }
  {
    LogText log;
    Called(log, 1001, 0x81);
    // The retry number in the text is 30 while the expected count is 1: the tally counts messages
    // and does not take over the number. The NET_FAIL exit after a busy answer is what makes it a
    // print given up.
    log.Stamped("%s.%u NetWrite[%d]:  NPA_PRINT data gotten flag byte == 0x92 (printer busy, rejected pkt), so "
                "resend the PrintPkt after sleeping for %d ms , printDataRetries:%d \n",
                1001, 5000, 30)
        .Stamped("%s.%u NetWrite[%d]: Exit rc=NET_FAIL, Released hmtxNetWrite\n", 1001);
    cases.push_back({"print given up while busy", log.str(),
                     {{Tally::BusyResends, 1}, {Tally::PrintGivenUp, 1}}});
  }
  {
    LogText log;
    Called(log, 1001, 0x80);
    // The same NET_FAIL exit line as in the situation before, but after a failed write. It must
    // add nothing to the write failure, so its meaning depends on the call's earlier lines.
    log.Stamped("%s.%u NetWrite[%d]: ioFactory.Write() failed, timeSpent:%d mili sec, *Status=NETWRITE_NPAFAIL\n",
                1001, 3)
        .Stamped("%s.%u NetWrite[%d]: Exit rc=NET_FAIL, Released hmtxNetWrite\n", 1001);
    cases.push_back({"write failed", log.str(), {{Tally::WriteFailures, 1}}});
  }
  {
    LogText log;
    Called(log, 1001, 1);
    // For raw data one message both reports the result and ends the call.
    log.Stamped("%s.%u NetWrite[%d]: Exiting, NON_NPA_PRINT rc=NETWRITE_OKAY"
                " timeSpent: %d milli sec, Released hmtxNetWrite, bytesWritten:%d",
                1001, 2, 4096);
    cases.push_back({"raw data written", log.str(), {{Tally::RawWrites, 1}}});
  }
  {
    LogText log;
    // Only the first and the last of these messages carry the handle 1001, so only they may reach
    // the printer's tallies. The ones between name no printer and are checked in the next test but
    // one place further down, under `unnamed`.
    log.Stamped("%s.%u GetResponse[%d]:hReadThread not existing -  started ReadThread and gotten hReadThread:%d  \n",
                1001, 77)
        .Stamped("%s %u ReadPkt(): We got bIoPending as true \n")
        .Stamped("%s %u ReadPkt(Pending IO) got WAIT_IO_COMPLETION and ERROR_CRC lasterror from ReadFileEx() - "
                 "going to close read handle and return nothing \n")
        .Message(qen::log::Format("OpenUsbHandle():CreateFile Failed to give a handle to PIPE01 \n"))
        .Stamped("%s.%u OpenUsbHandle(): failed to otabin handle to %s error: %d\n",
                 "\\\\?\\usb#vid_1234&pid_0001#sn1#{28d78fad}\\PIPE01", 2)
        .Message(qen::log::Format("USB32DLL: ReadPort[%d]: OpenUsbHandle(ReadPipe) gave a INVALID HANDLE to "
                                  "hPort, so going to do global enum to refresh",
                                  1001));
    cases.push_back({"read-pipe error and re-open", log.str(),
                     {{Tally::ReadThreadStarts, 1}, {Tally::ReadPipeRefreshes, 1}}});
  }
  return cases;
}

TEST(LogSummaryTest, EachSituationLeavesItsTallies) {
  for (const Situation& c : Situations()) {
    SCOPED_TRACE(c.name);
    const ParsedLog log = Parse(c.text);
    // Zero unknown lines shows that the reader matched every format used above. On a failure the
    // first unmatched line is printed.
    EXPECT_EQ(log.unknown, 0u) << (log.unknownSamples.empty() ? "" : log.unknownSamples[0]);
    EXPECT_FALSE(log.endsMidLine);
    EXPECT_EQ(Counts(Summarise(log), 1001), c.expected);
  }
}

// The read-pipe situation already has two events without a handle, the CRC error and the failed
// open. The exception and the failed pipe write are added to it, and each must be found under its
// own text in `unnamed`.
TEST(LogSummaryTest, LinesThatNameNoPrinterAreKeptApart) {
  LogText more;
  more.Stamped("%s.%uNetWrite Exception\n")
      .Message(qen::log::Format("Write::DotIt: WriteFile error lastErr=%d, will sleep&retry", 31));
  const ParsedLog log = Parse(Situations().back().text + more.str());
  EXPECT_EQ(log.unknown, 0u);
  const LogSummary s = Summarise(log);
  EXPECT_EQ(s.unnamed.at("exception caught in NetWrite").count, 1u);
  EXPECT_EQ(s.unnamed.at("pipe write failed, retried").count, 1u);
  EXPECT_EQ(s.unnamed.at("read data error (CRC), read pipe closed and re-opened").count, 1u);
  EXPECT_EQ(s.unnamed.at("read pipe open failed").count, 1u);
}

// The call starts at 10:00:01.005 and the resends come five seconds later, so a first time taken
// from the call instead of the resend would be noticed.
TEST(LogSummaryTest, FirstAndLastTimeComeFromTheCallersStamps) {
  LogText log;
  log.At(10, 0, 1, 5);
  Called(log, 1001, 0x81);
  // The stamp prints milliseconds without leading zeros: 7 gives "10:00:06.7", which must be read
  // as 7 ms and shown as .007, not as seven tenths. The repeated retry number 1 does not keep the
  // three messages from counting as three.
  for (unsigned ms : {7u, 250u, 999u}) {
    log.At(10, 0, 6, ms).Stamped(
        "%s.%u NetWrite[%d]:  NPA_PRINT data gotten flag byte == 0x92 (printer busy, rejected pkt), so "
        "resend the PrintPkt after sleeping for %d ms , printDataRetries:%d \n",
        1001, 5000, 1);
  }
  const LogSummary s = Summarise(Parse(log.str()));
  const qenusb::Occurrence& busy = s.printers.at(1001).tallies.at(Tally::BusyResends);
  EXPECT_EQ(busy.count, 3u);
  EXPECT_EQ(qenusb::TimeText(busy.first), "10:00:06.007");
  EXPECT_EQ(qenusb::TimeText(busy.last), "10:00:06.999");
  // The call never ended in this log.
  EXPECT_EQ(s.printers.at(1001).tallies.at(Tally::Unfinished).count, 1u);
}

// The call on 1002 starts and ends while the one on 1001 is open. The silence of 1001 must not
// spoil the answered query of 1002, and the end of 1002 must not close 1001. The dump between them
// carries no handle.
TEST(LogSummaryTest, InterleavedCallsOfTwoPrintersKeepTheirOwnOutcome) {
  LogText log;
  Called(log, 1001, 0x80);
  Called(log, 1002, 0x80);
  NoReply(log, 1001);
  log.Dump("WRITE    : ", kQuery);
  QueryEnd(log, 1002);
  NpaMode(log, 1001);
  QueryTimeout(log, 1001);
  QueryEnd(log, 1001);
  const LogSummary s = Summarise(Parse(log.str()));
  EXPECT_EQ(Counts(s, 1002), (std::map<Tally, size_t>{{Tally::QueriesAnswered, 1}}));
  EXPECT_EQ(Counts(s, 1001),
            (std::map<Tally, size_t>{{Tally::QueryTimeouts, 1}, {Tally::NpaModeRecoveries, 1}}));
}

TEST(LogSummaryTest, LogCutInTheMiddleOfALine) {
  // Cut inside a message: the line is noted, neither unknown nor read, even
  // though what is left of it would still match its format.
  std::string text = FoundLog();
  // No line feed at the end marks the cut. If this line were read, "USB-qen_la" would turn up as a
  // second discovered port, which the check of discoveredPorts rules out.
  text += "10:00:01: 10:00:01.3 ProcessFoundDevice(): szPortName:USB-qen_la";
  ParsedLog log = Parse(text);
  EXPECT_TRUE(log.endsMidLine);
  EXPECT_TRUE(log.lastLineUnread);
  EXPECT_EQ(log.unknown, 0u);
  const LogSummary s = Summarise(log);
  EXPECT_EQ(s.printers.at(1001).portName, "USB-qen_laser_5(sn1)");
  EXPECT_EQ(s.discoveredPorts, std::vector<std::string>{"USB-qen_laser_5(sn1)"});

  // Cut inside a dump, in the middle of a byte: the bytes before it stay.
  LogText dump;
  // The 30 bytes take two lines, 22 and 8. Erasing six characters leaves a single "1" of the last
  // but one byte, so 22 + 6 = 28 whole bytes remain.
  dump.Dump("Wrote:", std::vector<uint8_t>(30, 0x11));
  text = dump.str();
  text.erase(text.size() - 6);  // "11 11 \n" loses its last byte half
  log = Parse(text);
  ASSERT_EQ(log.dumps.size(), 1u);
  EXPECT_TRUE(log.dumps[0].cut);
  EXPECT_EQ(log.dumps[0].bytes.size(), 28u);
  const std::vector<qenusb::PacketRecord> packets = JoinPackets(log);
  ASSERT_EQ(packets.size(), 1u);
  // The cut dump still gives a packet record, but one marked as incomplete.
  EXPECT_FALSE(packets[0].complete);
}

TEST(LogSummaryTest, ForeignLinesAreCountedAndTheRestStillRead) {
  // Three kinds of foreign line: one without a time prefix, one with a prefix and a known handle
  // but no known format, and one with control bytes. The blank after \x02 is needed, as the "b" of
  // "binary" would otherwise be taken into the hex escape.
  std::string text = "some other program's line\n" + FoundLog() +
                     "10:00:00: NetWrite[1001] wrote something we never write\n"
                     "\x01\x02 binary junk\n";
  const ParsedLog log = Parse(text);
  EXPECT_EQ(log.unknown, 3u);
  ASSERT_EQ(log.unknownSamples.size(), 3u);
  // A sample carries its line number in the log, counted from 1.
  EXPECT_EQ(log.unknownSamples[0], "line 1: some other program's line");
  EXPECT_EQ(Summarise(log).printers.count(1001), 1u);
}

TEST(LogSummaryTest, DumpOverSeveralLinesBecomesOnePacket) {
  // The length 0x1B is 27, which with the 3 bytes up to the length's end makes the 30 set below.
  // The dump therefore runs over two lines.
  std::vector<uint8_t> query = {0xA5, 0x00, 0x1B, 0xA0, 0xE0, 0x07};
  query.resize(30, 0x42);
  LogText log;
  log.Dump("Wrote:", query);
  // A dump that fills its line exactly ends with a line of ten blanks.
  std::vector<uint8_t> exact = {0xA5, 0x00, 0x13, 0x92, 0x00};
  // Length 0x13 is 19, and 19 + 3 = 22 bytes fill the line. The blank line after them must neither
  // count as unknown nor add bytes to the packet.
  exact.resize(22, 0x00);
  log.Dump("Wrote:", exact);
  const ParsedLog parsed = Parse(log.str());
  EXPECT_EQ(parsed.unknown, 0u);
  const std::vector<qenusb::PacketRecord> packets = JoinPackets(parsed);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_TRUE(packets[0].written);
  EXPECT_TRUE(packets[0].complete);
  EXPECT_EQ(packets[0].bytes, query);
  EXPECT_EQ(packets[1].bytes, exact);
  EXPECT_TRUE(packets[1].complete);
}

TEST(LogSummaryTest, PacketSplitOverTwoReadsIsJoined) {
  // A 40-byte answer with the continue bit read as 32 + 8 bytes, then a
  // second packet; the reassembly dumps every read again and must not count.
  std::vector<uint8_t> answer = {0xA5, 0x00, 0x25, 0x20, 0x03, 0x01};
  // Length 0x25 is 37, and 37 + 3 = 40. The first read ends 8 bytes short of that, so the joiner
  // has to go by the length and wait for the next read.
  answer.resize(40, 0x33);
  const std::vector<uint8_t> first(answer.begin(), answer.begin() + 32);
  std::vector<uint8_t> second(answer.begin() + 32, answer.end());
  // The second read holds the last 8 bytes of the answer and all 8 of kAnswer, so one read must be
  // split between two packets.
  second.insert(second.end(), kAnswer.begin(), kAnswer.end());
  LogText log;
  // The cast gives both list entries the same pointer type; `second` is not const, and the loop's
  // list would not compile with mixed types. Each read is logged under two labels, so counting
  // both would double the bytes and give `reads` of 4 instead of 2.
  for (const std::vector<uint8_t>* read : {&first, static_cast<const std::vector<uint8_t>*>(&second)}) {
    log.Stamped("%s %u ReadPkt(): readBuffer copied into resBuf; resBuf is: \n")
        .Dump("ReadPkt(): resBuf: ", *read)
        .Stamped("%s.%u ReadResponse(): ReadPkt() returned with data as below \n")
        .Dump("READ_FROM_DEVICE : ", *read);
  }
  const ParsedLog parsed = Parse(log.str());
  EXPECT_EQ(parsed.unknown, 0u);
  const std::vector<qenusb::PacketRecord> packets = JoinPackets(parsed);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_FALSE(packets[0].written);
  EXPECT_EQ(packets[0].bytes, answer);
  EXPECT_EQ(packets[0].reads, 2u);
  EXPECT_EQ(packets[1].bytes, kAnswer);
  EXPECT_EQ(packets[1].reads, 1u);
}

TEST(LogSummaryTest, GarbageBeforeAPacketIsSkippedAndShown) {
  LogText log;
  // Two bytes stand before the 0xA5 that starts kAnswer. They must be counted in `skipped` and
  // kept out of the packet's bytes, or the length would be read from the wrong place.
  std::vector<uint8_t> read = {0x00, 0x17};
  read.insert(read.end(), kAnswer.begin(), kAnswer.end());
  log.Dump("ReadPkt(): resBuf: ", read);
  const std::vector<qenusb::PacketRecord> packets = JoinPackets(Parse(log.str()));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].skipped, 2u);
  EXPECT_EQ(packets[0].bytes, kAnswer);
}

TEST(LogSummaryTest, FlagBitsAreNamed) {
  // 0x92 has three bits set but gives two names, and no bits at all give "-". 0xA0 shows that the
  // names of 0x80 and 0x20 are joined in that order.
  const std::pair<uint8_t, const char*> cases[] = {
      {0x00, "-"}, {0x80, "error"}, {0x92, "error busy"}, {0x20, "continue"}, {0xA0, "error continue"},
  };
  // The cast to int prints the flags as a number on failure; a uint8_t would come out as a
  // character.
  for (const auto& c : cases) EXPECT_EQ(qenusb::FlagNames(c.first), c.second) << int(c.first);
}

TEST(LogSummaryTest, SummaryAndPacketTexts) {
  const std::string text = FoundLog();
  LogText log;
  log.At(10, 0, 1, 20);
  Called(log, 1001, 0x80).Dump("Wrote:", kQuery);
  log.At(10, 0, 1, 45);
  QueryEnd(log, 1001);
  const ParsedLog parsed = Parse(text + log.str());
  std::ostringstream out;
  qenusb::WriteSummary(parsed, Summarise(parsed), out);
  // The 24 lines are 14 from FoundLog(), 7 from Called(), 1 dump line and 2 from QueryEnd(). The
  // line with only a time prefix counts as empty, which gives 12. The log's range ends at
  // 10:00:01.000 because it comes from the prefixes in whole seconds, while the answered query has
  // its .045 from the caller's stamp.
  EXPECT_EQ(out.str(),
            "Log: 24 lines, 11 messages, 1 dump lines, 12 empty, 0 unknown; from 10:00:00.000 to 10:00:01.000\n"
            "\n"
            "Printers found: 1\n"
            "  1001  USB-qen_laser_5(sn1)  on USB001  first 10:00:00.000  last 10:00:00.000\n"
            "Port names built by discovery: USB-qen_laser_5(sn1)\n"
            "  device that is no printer skipped            1  first 10:00:00.000  last 10:00:00.000\n"
            "  printer device ID read                       1  first 10:00:00.000  last 10:00:00.000\n"
            "\n"
            "Printer 1001 (USB-qen_laser_5(sn1)):\n"
            "  queries answered                             1  first 10:00:01.045  last 10:00:01.045\n");

  std::ostringstream packets;
  qenusb::WritePackets(JoinPackets(parsed), packets);
  EXPECT_EQ(packets.str(),
            "Packets: 1\n"
            "10:00:01.000  write  line 22  length 3  flags 0x00 (-)  command 0x03  sub-command 0x01\n"
            "    A5 00 03 00 03 01\n");
}

}  // namespace
