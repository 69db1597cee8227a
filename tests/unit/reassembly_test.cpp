// Response reassembly: scripted read sequences and the responses, kept bytes
// and log lines each pass must give; long responses; and a property test that cuts
// random valid responses into random reads and checks them against an oracle
// built from the packets themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "channel/reassembly.h"
#include "frame/log.h"
#include "frame/module_state.h"
#include "npa/packet.h"
#include "platform/sim/sim.h"

namespace {

using qen::AssembledResponse;
using qen::PacketRead;
using qen::PacketSource;
using qen::ResponseReassembler;
using Bytes = std::vector<uint8_t>;

// "A5 00 02" -> bytes.
Bytes H(const std::string& hex) {
  Bytes out;
  std::istringstream in(hex);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Slice(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

Bytes Got(const AssembledResponse& r) { return Bytes(r.data, r.data + r.offset); }

Bytes Kept(const ResponseReassembler& r) {
  return Bytes(r.SecondResBuf(), r.SecondResBuf() + r.SecondResBufCurrentLen());
}

// One NPA packet: start byte, length, flags, command byte, data.
struct Pkt {
  uint8_t flags;
  uint8_t cmd;
  Bytes data;
};

Bytes Serialise(const Pkt& p) {
  const size_t length = p.data.size() + 2;
  Bytes out = {0xA5, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF),
               p.flags, p.cmd};
  return Cat(out, p.data);
}

// The oracle: what a response of these packets must become, built from the
// packets: the first packet's start byte and command byte, a length covering
// the flags, the command byte and every packet's data (modulo 65536), the last
// packet's flags, then all data in order.
Bytes Joined(const std::vector<Pkt>& pkts) {
  size_t length = 2;
  Bytes data;
  for (const Pkt& p : pkts) {
    length += p.data.size();
    data = Cat(data, p.data);
  }
  Bytes out = {0xA5, static_cast<uint8_t>((length >> 8) & 0xFF),
               static_cast<uint8_t>(length & 0xFF), pkts.back().flags, pkts.front().cmd};
  return Cat(out, data);
}

// --- A script of reads ------------------------------------------------------

struct Read {
  Bytes bytes;  // empty: nothing arrived
  bool closed = false;
};

const Read kIdle{};
const Read kClosed{{}, true};

class ScriptedSource : public PacketSource {
 public:
  explicit ScriptedSource(std::vector<Read> reads) : reads_(std::move(reads)) {}

  PacketRead ReadPkt(uint8_t* buffer, uint32_t size) override {
    ++calls;
    if (next_ < reads_.size()) {
      const Read& r = reads_[next_++];
      if (r.closed) return PacketRead{0, true};
      EXPECT_LE(r.bytes.size(), size) << "script read longer than readPktSize";
      const size_t n = std::min<size_t>(r.bytes.size(), size);
      std::copy(r.bytes.begin(), r.bytes.begin() + static_cast<long>(n), buffer);
      return PacketRead{static_cast<uint32_t>(n), false};
    }
    // Past the script the printer is idle. A pass that keeps reading an idle
    // printer for this long would never end on its own: close the pipe to
    // stop it, and fail.
    if (++idleAfterScript > 1000) {
      ADD_FAILURE() << "pass keeps reading past the script";
      return PacketRead{0, true};
    }
    return PacketRead{0, false};
  }

  bool Finished() const { return next_ == reads_.size(); }

  uint32_t calls = 0;
  uint32_t idleAfterScript = 0;

 private:
  std::vector<Read> reads_;
  size_t next_ = 0;
};

// --- The table ----------------------------------------------------------------

struct PassResult {
  Bytes response;  // empty: the pass produced nothing
  Bytes kept;      // secondResBuf after the pass
  uint32_t reads;  // ReadPkt calls made so far
};

struct ReassemblyCase {
  std::string name;
  uint32_t readPktSize;
  std::vector<Read> reads;
  std::vector<PassResult> passes;
  // Lines that the log must hold one after the other (without the file's
  // time prefix), when logging is on.
  std::vector<std::string> lines = {};
};

// The log lines of skipped garbage: the line and its dump over the response
// assembled so far, given as its dump text.
std::vector<std::string> GarbageLines(const std::string& assembled) {
  return {"Not A5, but NO prev truncatedPkt - GARBAGE - going to look for A5: responseBuffer is:",
          "FollowON Pkt:" + assembled};
}

// The same when no 0xA5 follows: the pass is rejected.
std::vector<std::string> GarbageRejectedLines(const std::string& assembled) {
  std::vector<std::string> lines = GarbageLines(assembled);
  lines.push_back(
      "Not A5, but NO prev truncatedPkt - GARBAGE - DID NOT FIND A5, rejecting bad data in "
      "responseBuffer and returning no response (offset set to 0): responseBuffer is:");
  lines.push_back("FollowON Pkt:" + assembled);
  return lines;
}

// A 70-byte packet (L = 67) for reads of 32: two partial continuations, then the end.
const Bytes kLong70 = [] {
  Bytes data;
  for (int i = 0; i < 65; ++i) data.push_back(static_cast<uint8_t>(i == 40 ? 0xA5 : i));
  return Serialise({0x00, 0xE0, data});
}();

std::vector<ReassemblyCase> Cases() {
  const Bytes pkt19 = H("A5 00 10 00 E0 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E");
  const Bytes rest11 = Slice(pkt19, 8, 19);
  const Bytes first8 = Slice(pkt19, 0, 8);
  // Length 0x00A5: a fragment A5 00 waits for a read that begins with 0xA5.
  const Bytes pkt168 = Serialise({0x00, 0xE0, Bytes(163, 0xA5)});
  return {
      // The plain shapes of a read, reads of 32.
      {"OnePacket", 32, {{H("A5 00 06 00 03 04 20 20 20")}},
       {{H("A5 00 06 00 03 04 20 20 20"), {}, 1}}},
      {"ContinuedThenLast", 32, {{H("A5 00 05 20 E0 01 02 03")}, {H("A5 00 04 00 E0 09 08")}},
       {{H("A5 00 07 00 E0 01 02 03 09 08"), {}, 2}}},
      {"TruncatedThenRest", 32, {{first8}, {rest11}}, {{pkt19, {}, 2}}},
      {"TruncatedRestAndNext", 32, {{first8}, {Cat(rest11, H("A5 00 02 00 07"))}},
       {{pkt19, H("A5 00 02 00 07"), 2}, {H("A5 00 02 00 07"), {}, 2}}},
      {"PacketAndNextInOneRead", 32, {{H("A5 00 02 00 07 A5 00 02 00 08")}},
       {{H("A5 00 02 00 07"), H("A5 00 02 00 08"), 1}, {H("A5 00 02 00 08"), {}, 1}}},
      {"FragmentJoined", 32, {{H("A5 00")}, {H("02 00 07")}}, {{H("A5 00 02 00 07"), {}, 2}},
       {"Not A5, but prevCurrPktLen > 0, joined followOnPkt is:", "FollowON Pkt:A5 00 02 00 07 "}},
      {"GarbageSkipped", 32, {{H("00 11 A5 00 02 00 07")}}, {{H("A5 00 02 00 07"), {}, 1}},
       GarbageLines("")},
      {"GarbageOnly", 32, {{H("01 02 03")}}, {{{}, {}, 1}}, GarbageRejectedLines("")},
      {"GarbageByteAlone", 32, {{H("80")}}, {{{}, {}, 1}}, GarbageRejectedLines("")},

      // Every step of the classification and each of its branches.
      {"Idle", 32, {}, {{{}, {}, 1}}},
      {"FollowOnCompletesResponse", 32, {{H("A5 00 03 20 E0 01 A5 00 03 00 E0 02")}},
       {{H("A5 00 04 00 E0 01 02"), {}, 1}},
       {"ReadResponse(followOnPkt is:)", "FollowOn Pkt:A5 00 03 00 E0 02 "}},
      {"ThreePacketsInThreeReads", 32,
       {{H("A5 00 03 20 E0 01")}, {H("A5 00 03 20 E0 02")}, {H("A5 00 03 00 E0 03")}},
       {{H("A5 00 05 00 E0 01 02 03"), {}, 3}}},
      {"ContinuedPacketAndFollowOnInsideResponse", 32,
       {{H("A5 00 03 20 E0 01")}, {H("A5 00 03 20 E0 02 A5 00 03 00 E0 03")}},
       {{H("A5 00 05 00 E0 01 02 03"), {}, 2}}},
      {"LongPacketPartialContinuations", 32,
       {{Slice(kLong70, 0, 32)}, {Slice(kLong70, 32, 64)}, {Slice(kLong70, 64, 70)}},
       {{kLong70, {}, 3}}},
      {"TruncatedContinuedThenFollowOn", 32,
       {{H("A5 00 06 20 E0 01 02")}, {H("03 04 A5 00 03 00 E0 05")}},
       {{H("A5 00 07 00 E0 01 02 03 04 05"), {}, 2}}},
      {"RemainderBeginningWithZeroDropped", 32,
       {{H("A5 00 06 20 E0 01 02")}, {H("03 04 00 99")}, {H("A5 00 03 00 E0 05")}},
       {{H("A5 00 07 00 E0 01 02 03 04 05"), {}, 3}}},
      {"FollowOnTruncatedLastPacket", 32,
       {{H("A5 00 03 20 E0 01 A5 00 06 00 E0 02 03")}, {H("04 05")}},
       {{H("A5 00 07 00 E0 01 02 03 04 05"), {}, 2}}},
      {"TruncatedContinuedPacketInTheMiddle", 32,
       {{H("A5 00 03 20 E0 01")}, {H("A5 00 06 20 E0 02 03")}, {H("04 05")},
        {H("A5 00 03 00 E0 06")}},
       {{H("A5 00 08 00 E0 01 02 03 04 05 06"), {}, 4}}},
      {"LastPacketAndNextResponse", 32,
       {{H("A5 00 03 20 E0 01")}, {H("A5 00 03 00 E0 02 A5 00 02 00 07")}},
       {{H("A5 00 04 00 E0 01 02"), H("A5 00 02 00 07"), 2}, {H("A5 00 02 00 07"), {}, 2}}},
      {"GarbageInsideResponse", 32, {{H("A5 00 03 20 E0 01")}, {H("FF FF A5 00 03 00 E0 02")}},
       {{H("A5 00 04 00 E0 01 02"), {}, 2}}},
      {"GarbageRejectsAssembled", 32,
       {{H("A5 00 03 20 E0 01")}, {H("FF FF")}, {H("A5 00 02 00 07")}},
       {{{}, {}, 2}, {H("A5 00 02 00 07"), {}, 3}},
       GarbageRejectedLines("A5 00 03 20 E0 01 ")},
      {"IdleInsideResponse", 32, {{H("A5 00 03 20 E0 01")}, kIdle, {H("A5 00 03 00 E0 02")}},
       {{H("A5 00 04 00 E0 01 02"), {}, 3}}},
      {"FollowOnFragmentJoined", 32, {{H("A5 00 02 20 10 A5 00")}, {H("03 00 10 09")}},
       {{H("A5 00 03 00 10 09"), {}, 2}}},
      {"KeptFragmentJoinedNextPass", 32, {{H("A5 00 02 00 07 A5 00")}, {H("02 00 08")}},
       {{H("A5 00 02 00 07"), H("A5 00"), 1}, {H("A5 00 02 00 08"), {}, 2}}},
      {"FragmentGrowsByteByByte", 32, {{H("A5")}, {H("00")}, {H("02 00 07")}},
       {{H("A5 00 02 00 07"), {}, 3}}},

      // A waiting fragment takes the next bytes whatever they begin with.
      {"FragmentJoinsReadStartingWithA5", 32,
       {{H("A5 00 02 00")}, {H("A5")}, {H("A5 00 02 00 07")}},
       {{H("A5 00 02 00 A5"), {}, 2}, {H("A5 00 02 00 07"), {}, 3}}},
      {"FragmentJoinsA5Flags", 32, {{H("A5 00 03")}, {H("A5 E0 01 A5 00 02 00 07")}},
       {{H("A5 00 03 00 E0 01"), {}, 2}}},
      {"FragmentJoinsA5LengthByte", 32,
       {{Slice(pkt168, 0, 2)}, {Slice(pkt168, 2, 32)}, {Slice(pkt168, 32, 64)},
        {Slice(pkt168, 64, 96)}, {Slice(pkt168, 96, 128)}, {Slice(pkt168, 128, 160)},
        {Slice(pkt168, 160, 168)}},
       {{pkt168, {}, 7}}},

      // Length fields of 0 and 1 are not packets.
      {"LengthZeroSkipped", 32, {{H("A5 00 00 A5 00 02 00 07")}}, {{H("A5 00 02 00 07"), {}, 1}}},
      {"LengthOneSkipped", 32, {{H("A5 00 01 00 A5 00 02 00 07")}},
       {{H("A5 00 02 00 07"), {}, 1}}},
      {"LengthZeroAlone", 32, {{H("A5 00 00 01 02")}}, {{{}, {}, 1}}, GarbageRejectedLines("")},
      {"LengthOneInsideResponse", 32,
       {{H("A5 00 03 20 E0 01")}, {H("A5 00 01 00 E0 A5 00 03 00 E0 02")}},
       {{H("A5 00 04 00 E0 01 02"), {}, 2}}, GarbageLines("A5 00 03 20 E0 01 ")},

      // A closed pipe ends the pass without a response.
      {"PipeClosedInsideResponse", 32, {{first8}, kClosed, {H("A5 00 02 00 07")}},
       {{{}, {}, 2}, {H("A5 00 02 00 07"), {}, 3}}},
      {"PipeClosedWithFragment", 32, {{H("A5 00")}, kClosed}, {{{}, {}, 2}}},

      // Reads of 64.
      {"Reads64PacketAndNext", 64,
       {{Slice(kLong70, 0, 64)}, {Cat(Slice(kLong70, 64, 70), H("A5 00 02 00 07"))}},
       {{kLong70, H("A5 00 02 00 07"), 2}, {H("A5 00 02 00 07"), {}, 2}}},
  };
}

void PrintTo(const ReassemblyCase& c, std::ostream* os) { *os << c.name; }

bool HasTimePrefix(const std::string& line) {
  static const char kForm[] = "00:00:00: ";  // 0: a digit
  if (line.size() < sizeof kForm - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kForm; ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kForm[i] == '0' ? !digit : line[i] != kForm[i]) return false;
  }
  return true;
}

// The log file's lines, each without the file's "HH:MM:SS: " prefix.
std::vector<std::string> LogFileLines() {
  std::ifstream in(sim::HostPath("C:\\Qen2kusb.log"), std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(HasTimePrefix(line) ? line.substr(10) : line);
  }
  return lines;
}

bool HoldsRun(const std::vector<std::string>& lines, const std::vector<std::string>& run) {
  return std::search(lines.begin(), lines.end(), run.begin(), run.end()) != lines.end();
}

class ReassemblyTable : public testing::TestWithParam<std::tuple<ReassemblyCase, bool>> {
 protected:
  void SetUp() override { saved_ = qen::log::g_levelMask.load(); }
  void TearDown() override {
    StopLog();
    qen::log::g_levelMask.store(saved_);
  }

  void StartLog() {
    ASSERT_TRUE(sim::Reset());
    sim::SetTimeScale(1000);
    qen::g_dllProcessDetach.store(0);
    qen::log::g_levelMask.store(qen::log::kTrace | qen::log::kDump);
    ASSERT_TRUE(qen::log::Start());
    logging_ = true;
  }
  void StopLog() {
    if (!logging_) return;
    logging_ = false;
    qen::log::StopWriterAndFlush();
  }

 private:
  uint32_t saved_ = 0;
  bool logging_ = false;
};

// With logging on every line and dump is written to the log file; the results
// must be the same, and the log must hold the case's lines.
TEST_P(ReassemblyTable, Passes) {
  const auto& [c, logging] = GetParam();
  if (logging) {
    StartLog();
  } else {
    qen::log::g_levelMask.store(0);
  }
  ScriptedSource source(c.reads);
  ResponseReassembler reassembler(c.readPktSize);
  for (size_t i = 0; i < c.passes.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "pass " << i + 1);
    const AssembledResponse r = reassembler.ReadResponse(source);
    EXPECT_EQ(Got(r), c.passes[i].response);
    EXPECT_EQ(Kept(reassembler), c.passes[i].kept);
    EXPECT_EQ(source.calls, c.passes[i].reads);
  }
  EXPECT_TRUE(source.Finished());
  if (logging && !c.lines.empty()) {
    StopLog();
    const std::vector<std::string> lines = LogFileLines();
    EXPECT_TRUE(HoldsRun(lines, c.lines)) << testing::PrintToString(lines);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReassemblyTable, testing::Combine(testing::ValuesIn(Cases()), testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<ReassemblyCase, bool>>& info) {
      return std::get<0>(info.param).name + (std::get<1>(info.param) ? "_LogOn" : "_LogOff");
    });

// --- Chunked streams ---------------------------------------------------------

// Hands out a stream in the given chunk sizes (0: a read that got nothing),
// then reports an idle printer.
class ChunkSource : public PacketSource {
 public:
  ChunkSource(const Bytes& stream, std::vector<uint32_t> chunks)
      : stream_(stream), chunks_(std::move(chunks)) {}

  PacketRead ReadPkt(uint8_t* buffer, uint32_t size) override {
    if (next_ >= chunks_.size() || pos_ >= stream_.size()) {
      ++idleAtEnd;
      return PacketRead{0, idleAtEnd > 1000};
    }
    const uint32_t want = chunks_[next_++];
    EXPECT_LE(want, size);
    const uint32_t n = std::min<uint32_t>({want, size, uint32_t(stream_.size() - pos_)});
    std::copy(stream_.begin() + static_cast<long>(pos_),
              stream_.begin() + static_cast<long>(pos_ + n), buffer);
    pos_ += n;
    return PacketRead{n, false};
  }

  bool Drained() const { return pos_ == stream_.size(); }
  uint32_t idleAtEnd = 0;

 private:
  const Bytes& stream_;
  std::vector<uint32_t> chunks_;
  size_t next_ = 0;
  size_t pos_ = 0;
};

std::vector<uint32_t> FixedChunks(size_t total, uint32_t size) {
  return std::vector<uint32_t>(total / size + 1, size);
}

// A response of `total` bytes in packets of at most 65538 bytes, continue bit
// on all but the last.
std::vector<Pkt> ResponseOfSize(size_t total) {
  std::vector<Pkt> pkts;
  size_t data = total - 5;
  uint8_t fill = 0;
  do {
    const size_t take = std::min<size_t>(data, 65533);  // length field 65535
    Bytes bytes(take);
    for (auto& b : bytes) b = fill++;
    pkts.push_back({0x20, 0xE0, bytes});
    data -= take;
  } while (data > 0);
  pkts.back().flags = 0x01;
  return pkts;
}

Bytes SerialiseAll(const std::vector<Pkt>& pkts) {
  Bytes out;
  for (const Pkt& p : pkts) out = Cat(out, Serialise(p));
  return out;
}

struct LongCase {
  size_t size;
  bool delivered;
};

// Up to 100000 bytes a response is delivered, its length field grown modulo
// 65536; longer, it is read to its end and dropped, and the response after it
// comes out whole.
TEST(LongResponses, DeliveredUpTo100000BytesElseDroppedInStep) {
  const LongCase cases[] = {{65538, true}, {65539, true}, {99999, true},
                            {100000, true}, {100001, false}, {150000, false}};
  const Bytes next = H("A5 00 03 00 E0 42");
  for (uint32_t readPktSize : {32u, 64u}) {
    for (const LongCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.size << " bytes, reads of " << readPktSize);
      const std::vector<Pkt> pkts = ResponseOfSize(c.size);
      const Bytes stream = Cat(SerialiseAll(pkts), next);
      ChunkSource source(stream, FixedChunks(stream.size(), readPktSize));
      ResponseReassembler reassembler(readPktSize);

      const Bytes first = Got(reassembler.ReadResponse(source));
      if (c.delivered) {
        ASSERT_EQ(first.size(), c.size);
        EXPECT_EQ(first, Joined(pkts));
        EXPECT_EQ(first[1] * 256 + first[2], (c.size - 3) % 65536);
      } else {
        EXPECT_TRUE(first.empty());
      }
      const Bytes second = Got(reassembler.ReadResponse(source));
      EXPECT_EQ(second, next);
      EXPECT_TRUE(source.Drained());
    }
  }
}

// --- Property test -----------------------------------------------------------

uint32_t Seed() {
  const char* env = std::getenv("QEN_REASSEMBLY_SEED");
  return env != nullptr ? static_cast<uint32_t>(std::strtoul(env, nullptr, 0)) : 20240611u;
}

// Random valid responses: 1 to 4 packets, continue bit on all but the last,
// flags, command and data bytes of any value with 0xA5 made frequent, data
// lengths from 0 to a few reads, now and then one with 0xA5 as its length's
// low byte.
struct StreamGen {
  explicit StreamGen(uint32_t seed) : rng(seed) {}

  uint8_t AnyByte() {
    return Chance(4) ? 0xA5 : static_cast<uint8_t>(rng() & 0xFF);
  }
  bool Chance(uint32_t oneIn) { return rng() % oneIn == 0; }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng() % n); }

  std::vector<Pkt> Response() {
    const uint32_t count = 1 + Below(4);
    std::vector<Pkt> pkts;
    for (uint32_t i = 0; i < count; ++i) {
      size_t dataLength;
      switch (Below(4)) {
        case 0: dataLength = Below(4); break;
        case 1: dataLength = Below(40); break;
        case 2: dataLength = Below(200); break;
        default: dataLength = Chance(3) ? 0xA5 - 2 : Below(600); break;
      }
      Pkt p{AnyByte(), AnyByte(), {}};
      for (size_t k = 0; k < dataLength; ++k) p.data.push_back(AnyByte());
      if (i + 1 < count) {
        p.flags |= qen::kContinueBit;
      } else {
        p.flags &= static_cast<uint8_t>(~qen::kContinueBit);
      }
      pkts.push_back(std::move(p));
    }
    return pkts;
  }

  std::mt19937 rng;
};

Bytes StreamOf(StreamGen& gen, uint32_t responses, std::vector<Bytes>* expected) {
  Bytes stream;
  for (uint32_t i = 0; i < responses; ++i) {
    const std::vector<Pkt> pkts = gen.Response();
    expected->push_back(Joined(pkts));
    stream = Cat(stream, SerialiseAll(pkts));
  }
  return stream;
}

// Chunks of 1 to readPktSize bytes covering the stream; with idle, reads that
// got nothing are mixed in.
std::vector<uint32_t> RandomChunks(StreamGen& gen, size_t total, uint32_t readPktSize, bool idle) {
  std::vector<uint32_t> chunks;
  size_t covered = 0;
  while (covered < total) {
    if (idle && gen.Chance(5)) {
      chunks.push_back(0);
      continue;
    }
    const uint32_t c = 1 + gen.Below(readPktSize);
    chunks.push_back(c);
    covered += c;
  }
  return chunks;
}

TEST(ReassemblyProperty, EveryResponseWholeInOrderOnePerPass) {
  const uint32_t seed = Seed();
  std::printf("reassembly property seed: %u (QEN_REASSEMBLY_SEED repeats it)\n", seed);
  StreamGen gen(seed);
  for (int round = 0; round < 500; ++round) {
    const uint32_t readPktSize = gen.Chance(2) ? 32 : 64;
    std::vector<Bytes> expected;
    const Bytes stream = StreamOf(gen, 1 + gen.Below(8), &expected);
    ChunkSource source(stream, RandomChunks(gen, stream.size(), readPktSize, false));
    ResponseReassembler reassembler(readPktSize);
    SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round << ", reads of "
                                    << readPktSize);
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(Got(reassembler.ReadResponse(source)), expected[i]) << "response " << i;
      // The pass ended with its response, without waiting on an idle read.
      ASSERT_EQ(source.idleAtEnd, 0u) << "response " << i;
    }
    EXPECT_TRUE(source.Drained());
    EXPECT_EQ(reassembler.SecondResBufCurrentLen(), 0u);
    EXPECT_TRUE(Got(reassembler.ReadResponse(source)).empty());
  }
}

// Reads that got nothing may end a pass between responses, never split or
// lose one.
TEST(ReassemblyProperty, IdleReadsLoseNothing) {
  const uint32_t seed = Seed() + 1;
  std::printf("reassembly property seed: %u (QEN_REASSEMBLY_SEED repeats it, less 1)\n", seed);
  StreamGen gen(seed);
  for (int round = 0; round < 300; ++round) {
    const uint32_t readPktSize = gen.Chance(2) ? 32 : 64;
    std::vector<Bytes> expected;
    const Bytes stream = StreamOf(gen, 1 + gen.Below(8), &expected);
    const std::vector<uint32_t> chunks = RandomChunks(gen, stream.size(), readPktSize, true);
    ChunkSource source(stream, chunks);
    ResponseReassembler reassembler(readPktSize);
    SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round << ", reads of "
                                    << readPktSize);
    std::vector<Bytes> got;
    for (size_t pass = 0; pass <= chunks.size() + 1; ++pass) {
      const Bytes r = Got(reassembler.ReadResponse(source));
      if (!r.empty()) got.push_back(r);
      if (r.empty() && source.Drained() && reassembler.SecondResBufCurrentLen() == 0) break;
    }
    ASSERT_EQ(got, expected);
  }
}

}  // namespace
