// NPA packets: the module's two packets byte for byte, the flag tests, and the
// tests applied to a queued response (loop-back echo, unsolicited, match).
#include <gtest/gtest.h>

#include <vector>

#include "npa/packet.h"

namespace {

using qen::ClassifyResponse;
using qen::ResponseKind;
using Bytes = std::vector<uint8_t>;

// The expected bytes are written out here rather than taken from the module, so an accidental edit
// of either array shows up. The vectors are built from the array and its length constant together,
// so a constant that is too short fails the comparison as well.
TEST(BuiltInPackets, AreTheBytesTheyMustBe) {
  const Bytes startNpaMode = {0xA5, 0x00, 0x10, 0x80, 0xA4, 0x5B, 0xA4, 0x5B, 0x10, 0xEF,
                              0xA4, 0x5B, 0x11, 0xEE, 0x00, 0xFF, 0x13, 0xEC, 0x2E};
  // The length field 0x0006 counts what follows it: flags 0x50, command 0x03 and four data bytes.
  // With the start byte and the two length bytes in front, that makes 9.
  const Bytes loopBack = {0xA5, 0x00, 0x06, 0x50, 0x03, 0x04, 0x20, 0x20, 0x20};
  EXPECT_EQ(Bytes(qen::START_NPA_MODE, qen::START_NPA_MODE + qen::kStartNpaModeLength),
            startNpaMode);
  EXPECT_EQ(Bytes(qen::LOOP_BACK_NPA_CMD, qen::LOOP_BACK_NPA_CMD + qen::kLoopBackNpaCmdLength),
            loopBack);
}

// Array, length field and length constant must change together: the field leaves out the first
// three bytes, so 0x0010 stands for 16 + 3 = 19 bytes and 0x0006 for 6 + 3 = 9.
TEST(BuiltInPackets, LengthFieldCoversExactlyTheBytesWritten) {
  EXPECT_EQ(qen::WholePacketSize(qen::PacketLengthField(qen::START_NPA_MODE)),
            qen::kStartNpaModeLength);
  EXPECT_EQ(qen::WholePacketSize(qen::PacketLengthField(qen::LOOP_BACK_NPA_CMD)),
            qen::kLoopBackNpaCmdLength);
  // A printer that sends the loop-back packet back unchanged is recognised.
  EXPECT_TRUE(qen::IsLoopBackEcho(qen::LOOP_BACK_NPA_CMD, qen::kLoopBackNpaCmdLength));
}

TEST(PacketFields, LengthIsBigEndianByteByByte) {
  // The two length bytes differ, so reading them in the wrong order would give 0xFE01 and fail.
  uint8_t packet[5] = {0xA5, 0x01, 0xFE, 0x00, 0x00};
  EXPECT_EQ(qen::PacketLengthField(packet), 0x01FE);
  // A high byte of 0xA5 is plain length data here although it equals the start byte, and a value
  // above 0x7FFF would come back negative from a signed 16-bit read.
  qen::SetPacketLengthField(packet, 0xA502);
  EXPECT_EQ(packet[1], 0xA5);
  EXPECT_EQ(packet[2], 0x02);
  EXPECT_EQ(qen::PacketLengthField(packet), 0xA502);
}

struct FlagCase {
  uint8_t flags;
  bool error;
  bool busy;
  bool more;
};

// 0x80, 0x10 and 0x02 each make a reply busy on their own. 0x6D sets every bit outside 0x92 and
// must not count as busy. The continue bit 0x20 is independent of both, as 0xA0 shows.
TEST(PacketFields, FlagTests) {
  // The busy mask holds the error bit, so every error reply counts as busy.
  const FlagCase cases[] = {
      {0x92, true, true, false},  {0x80, true, true, false},  {0x10, false, true, false},
      {0x02, false, true, false}, {0x00, false, false, false}, {0x20, false, false, true},
      {0x6D, false, false, true}, {0xA0, true, true, true},
  };
  for (const FlagCase& c : cases) {
    // The cast matters: a uint8_t would be streamed as a character, not as a hex number.
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << int(c.flags));
    EXPECT_EQ(qen::HasErrorBit(c.flags), c.error);
    EXPECT_EQ(qen::IsBusy(c.flags), c.busy);
    EXPECT_EQ(qen::HasContinueBit(c.flags), c.more);
  }
}

struct EchoCase {
  const char* name;
  Bytes response;
  bool echo;
};

// Only the flags byte may vary; the start byte, length, command and data must agree. Bytes after
// the ninth are ignored, while a shorter response is refused, so the size has to be checked before
// any byte is read.
TEST(LoopBackEcho, RecognisedWhateverTheFlags) {
  const EchoCase cases[] = {
      {"flags 00", {0xA5, 0x00, 0x06, 0x00, 0x03, 0x04, 0x20, 0x20, 0x20}, true},
      {"flags D0", {0xA5, 0x00, 0x06, 0xD0, 0x03, 0x04, 0x20, 0x20, 0x20}, true},
      {"longer", {0xA5, 0x00, 0x06, 0x50, 0x03, 0x04, 0x20, 0x20, 0x20, 0x77}, true},
      {"last byte 21", {0xA5, 0x00, 0x06, 0x50, 0x03, 0x04, 0x20, 0x20, 0x21}, false},
      {"8 bytes", {0xA5, 0x00, 0x06, 0x50, 0x03, 0x04, 0x20, 0x20}, false},
      {"length 07", {0xA5, 0x00, 0x07, 0x50, 0x03, 0x04, 0x20, 0x20, 0x20}, false},
      {"start byte", {0xA4, 0x00, 0x06, 0x50, 0x03, 0x04, 0x20, 0x20, 0x20}, false},
      {"command 13", {0xA5, 0x00, 0x06, 0x50, 0x13, 0x04, 0x20, 0x20, 0x20}, false},
      {"empty", {}, false},
  };
  for (const EchoCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qen::IsLoopBackEcho(c.response.data(), c.response.size()), c.echo);
  }
}

// All four high bits are needed: 0xE0 and 0xEF have just three of them. In the four-byte row 0xF0
// sits in the flags position, so a test that looked one byte too early would wrongly accept it.
TEST(Unsolicited, CommandByteWithTheFourHighBitsSet) {
  const std::pair<Bytes, bool> cases[] = {
      {{0xA5, 0x00, 0x02, 0x00, 0xF0}, true},  {{0xA5, 0x00, 0x02, 0x00, 0xF1}, true},
      {{0xA5, 0x00, 0x02, 0x00, 0xFF}, true},  {{0xA5, 0x00, 0x02, 0x00, 0xEF}, false},
      {{0xA5, 0x00, 0x02, 0x00, 0xE0}, false}, {{0xA5, 0x00, 0x02, 0x00, 0x0F}, false},
      {{0xA5, 0x00, 0x02, 0xF0}, false},  // no command byte
  };
  for (const auto& [response, unsolicited] : cases) {
    SCOPED_TRACE(testing::PrintToString(response));
    EXPECT_EQ(qen::IsUnsolicited(response.data(), response.size()), unsolicited);
  }
}

struct MatchCase {
  // Becomes part of the gtest name, so it must be unique and hold no spaces, unlike the names in
  // EchoCase, which are only traced.
  const char* name;
  Bytes response;
  uint8_t cmd;
  // Compared with the byte after the command only when the command is 0xE0.
  uint8_t sub;
  ResponseKind kind;
};

class ClassifyResponseTest : public testing::TestWithParam<MatchCase> {};

// Flags play no part in matching: the acknowledgement with 0x92 is still a Match, so busy and
// error have to be tested separately.
TEST_P(ClassifyResponseTest, Kind) {
  const MatchCase& c = GetParam();
  // The size passed is the number of bytes really held, not the length field. TooShortForCommand
  // announces 2 + 3 = 5 bytes but holds 4, and a missing command or sub byte must not pass for an
  // expected 0x00.
  EXPECT_EQ(ClassifyResponse(c.response.data(), c.response.size(), c.cmd, c.sub), c.kind);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyResponseTest,
    testing::Values(
        // The echo test comes first: command byte 0x03 expected, still discarded.
        MatchCase{"EchoBeforeMatch", {0xA5, 0x00, 0x06, 0x00, 0x03, 0x04, 0x20, 0x20, 0x20}, 0x03,
                  0x04, ResponseKind::LoopBackEcho},
        MatchCase{"EchoOtherwise", {0xA5, 0x00, 0x06, 0x50, 0x03, 0x04, 0x20, 0x20, 0x20}, 0x10,
                  0x00, ResponseKind::LoopBackEcho},
        MatchCase{"NotQuiteEchoMatchesCommand",
                  {0xA5, 0x00, 0x06, 0x50, 0x03, 0x04, 0x20, 0x20, 0x21}, 0x03, 0x00,
                  ResponseKind::Match},
        MatchCase{"E0SubDiffers", {0xA5, 0x00, 0x03, 0x00, 0xE0, 0x13}, 0xE0, 0x12,
                  ResponseKind::Other},
        MatchCase{"E0SubMatches", {0xA5, 0x00, 0x03, 0x00, 0xE0, 0x12}, 0xE0, 0x12,
                  ResponseKind::Match},
        MatchCase{"E0WithoutSub", {0xA5, 0x00, 0x02, 0x00, 0xE0}, 0xE0, 0x00,
                  ResponseKind::Other},
        MatchCase{"SubIgnoredForOtherCommands", {0xA5, 0x00, 0x03, 0x00, 0x10, 0x13}, 0x10, 0x12,
                  ResponseKind::Match},
        MatchCase{"PrintAck", {0xA5, 0x00, 0x02, 0x92, 0x00}, 0x00, 0x00, ResponseKind::Match},
        MatchCase{"OtherCommand", {0xA5, 0x00, 0x03, 0x00, 0x11, 0x12}, 0x10, 0x12,
                  ResponseKind::Other},
        MatchCase{"TooShortForCommand", {0xA5, 0x00, 0x02, 0x00}, 0x00, 0x00,
                  ResponseKind::Other}),
    [](const testing::TestParamInfo<MatchCase>& info) { return info.param.name; });

}  // namespace
