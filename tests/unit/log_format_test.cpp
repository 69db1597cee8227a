// The log's pure formatting: the dump routine's line breaks and truncation,
// the debugger dump, the time text.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "frame/log_format.h"

namespace {

using qen::log::DebuggerDumpPieces;
using qen::log::DumpTexts;

// Each byte holds its own offset, so a byte that is lost, doubled or moved in a dump shows in the
// text. HexRun() relies on this.
std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> data(n);
  std::iota(data.begin(), data.end(), 0);
  return data;
}

// The dump text of bytes `from` up to but not including `to`, as Bytes() fills them. Each takes
// three characters and the blank after the last one stays: HexRun(22, 23) is "16 ".
std::string HexRun(size_t from, size_t to) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = from; i < to; ++i) {
    const uint8_t b = static_cast<uint8_t>(i);
    text += kHex[b >> 4];
    text += kHex[b & 15];
    text += ' ';
  }
  return text;
}

// The label column of a line that carries no label: later lines of a dump are indented by it.
const std::string kBlank10(10, ' ');

// One call of DumpTexts and the lines it must give, one string per line and without line feeds.
struct DumpCase {
  const char* name;
  const char* label;
  size_t length;
  bool truncate;
  std::vector<std::string> expected;
};

class DumpTextsTest : public ::testing::TestWithParam<DumpCase> {};

TEST_P(DumpTextsTest, GivesTheLines) {
  const DumpCase& c = GetParam();
  const std::vector<uint8_t> data = Bytes(c.length);
  // A length of 0 goes in with a null pointer, so the two cases without data also check that no
  // byte is read.
  EXPECT_EQ(DumpTexts(c.label, c.length ? data.data() : nullptr, static_cast<uint32_t>(c.length),
                      c.truncate),
            c.expected);
}

// The expected lines follow from a full width of 76 characters: a label padded to 10 plus 22 bytes
// of 3. The 19 characters of "ReadPkt(): resBuf: " leave room for 19 bytes, since 19 + 57 is 76
// too. Truncation keeps 20 bytes and adds the dots only when there are more, hence the cases at 20
// and 21.
INSTANTIATE_TEST_SUITE_P(
    Table, DumpTextsTest,
    ::testing::Values(
        DumpCase{"NoData", "Wrote:", 0, false, {"Wrote:    "}},
        DumpCase{"NoLabelNoData", nullptr, 0, false, {kBlank10}},
        DumpCase{"OneByte", "Wrote:", 1, false, {"Wrote:    00 "}},
        // 22 bytes fill one line; the 22nd byte closes it and leaves a blank line.
        DumpCase{"ExactlyOneLine", "0123456789", 22, false,
                 {"0123456789" + HexRun(0, 22), kBlank10}},
        DumpCase{"TwentyThreeBytes", "0123456789", 23, false,
                 {"0123456789" + HexRun(0, 22), kBlank10 + HexRun(22, 23)}},
        DumpCase{"SecondLineHoldsTwentyTwo", "x", 45, false,
                 {"x         " + HexRun(0, 22), kBlank10 + HexRun(22, 44), kBlank10 + HexRun(44, 45)}},
        DumpCase{"TruncatedHundred", "label", 100, true, {"label     " + HexRun(0, 20) + "..."}},
        DumpCase{"TwentyNotCut", "label", 20, true, {"label     " + HexRun(0, 20)}},
        DumpCase{"TwentyOneCut", "label", 21, true, {"label     " + HexRun(0, 20) + "..."}},
        DumpCase{"HundredUncut", "label", 100, false,
                 {"label     " + HexRun(0, 22), kBlank10 + HexRun(22, 44), kBlank10 + HexRun(44, 66),
                  kBlank10 + HexRun(66, 88), kBlank10 + HexRun(88, 100)}},
        // A label longer than ten characters shortens the first line.
        DumpCase{"LongLabel", "ReadPkt(): resBuf: ", 20, false,
                 {"ReadPkt(): resBuf: " + HexRun(0, 19), kBlank10 + HexRun(19, 20)}}),
    [](const auto& info) { return std::string(info.param.name); });

// The pieces are joined before the comparison, so only the text is fixed here, not where it is
// split. The 17th byte, 0x10, must open a second line.
TEST(DebuggerDump, SixteenBytesPerLineWithLeadingLineFeeds) {
  const std::vector<uint8_t> data = Bytes(17);
  const std::vector<std::string> pieces = DebuggerDumpPieces(data.data(), 17);
  std::string all;
  for (const auto& p : pieces) all += p;
  std::string expected = "USB32DLL: Buffer is :\n";
  for (int i = 0; i < 16; ++i) {
    char b[8];
    snprintf(b, sizeof b, " %02X ", i);
    expected += b;
  }
  expected += "\n 10 \n";
  EXPECT_EQ(all, expected);
}

// Here the pieces themselves are compared: without data the closing line feed is still a piece of
// its own.
TEST(DebuggerDump, EmptyDataGivesHeaderAndLineFeed) {
  const std::vector<std::string> pieces = DebuggerDumpPieces(nullptr, 0);
  EXPECT_EQ(pieces, (std::vector<std::string>{"USB32DLL: Buffer is :", "\n"}));
}

TEST(TimeText, TwoDigitsEach) {
  EXPECT_EQ(qen::log::TimeText(7, 5, 9), "07:05:09");
  EXPECT_EQ(qen::log::TimeText(23, 59, 59), "23:59:59");
}

}  // namespace
