// The diagnostic log on the simulated machine: level filtering, the line
// format, the single-line routine and the dump routine as they reach the file.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "frame/log.h"
#include "frame/module_state.h"
#include "platform/sim/sim.h"

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim::Reset());
    sim::SetTimeScale(500);
    qen::g_dllProcessDetach.store(0);
  }
  void TearDown() override { qen::log::g_levelMask.store(0); }

  // Runs `body` with the log started at `mask`, then stops it and returns the file.
  template <typename Body>
  std::string Logged(uint32_t mask, Body body) {
    qen::log::g_levelMask.store(mask);
    EXPECT_TRUE(qen::log::Start());
    body();
    qen::log::StopWriterAndFlush();
    std::ifstream in(sim::HostPath("C:\\Qen2kusb.log"), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

struct FilterCase {
  uint32_t mask;
  bool trace;
  bool dump;
};

class LogFilterTest : public LogTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(LogFilterTest, WritesTheClassesOfTheMask) {
  const uint8_t bytes[] = {0xA5, 0x00, 0x02};
  const std::string text = Logged(GetParam().mask, [&] {
    qen::log::LogMessage(qen::log::kTrace, "trace line", nullptr);
    qen::log::DumpData("Wrote:", bytes, sizeof bytes, false);
  });
  EXPECT_EQ(text.find("trace line") != std::string::npos, GetParam().trace) << text;
  EXPECT_EQ(text.find("Wrote:    A5 00 02 ") != std::string::npos, GetParam().dump) << text;
}

INSTANTIATE_TEST_SUITE_P(Masks, LogFilterTest,
                         ::testing::Values(FilterCase{0x01, true, false},
                                           FilterCase{0x10, false, true},
                                           FilterCase{0x11, true, true},
                                           FilterCase{0x02, false, false}));

TEST_F(LogTest, LinesAreTimePrefixedAndEndInOneLineFeed) {
  const std::string text = Logged(0x01, [] {
    qen::log::LogMessage(qen::log::kTrace, "a", "b", "c", nullptr);
    qen::log::LogMessage(qen::log::kTrace, nullptr);
    qen::log::LogMessage(qen::log::kTrace, "own line feed\n", nullptr);
  });
  const std::regex expected(
      "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]: abc\n"
      "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]: \n"
      "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]: own line feed\n\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LogTest, TheSingleLineRoutineStampsAndCopiesToTheDebugger) {
  sim::SetLocalTimeOfDay(13, 4, 5, 7);
  const std::string text = Logged(0x01, [] { qen::log::LogSingleLine("hello"); });
  EXPECT_TRUE(std::regex_match(text, std::regex("13:04:0[5-9]: 13:04:0[5-9]\\.[0-9]{1,3} hello\n\n")))
      << text;
  const std::vector<std::string> debug = sim::DebugOutputLines();
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(std::regex_match(debug[0], std::regex("13:04:0[5-9]\\.[0-9]{1,3} hello\n")))
      << debug[0];
}

TEST_F(LogTest, ADumpOfTwentyThreeBytesUnderATenCharacterLabelGivesTwoLines) {
  uint8_t bytes[23];
  for (int i = 0; i < 23; ++i) bytes[i] = static_cast<uint8_t>(0xE0 + i);
  const std::string text = Logged(0x10, [&] { qen::log::DumpData("0123456789", bytes, 23, false); });
  std::istringstream lines(text);
  std::string first, second, rest;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_FALSE(std::getline(lines, rest));
  EXPECT_EQ(first.substr(10), "0123456789E0 E1 E2 E3 E4 E5 E6 E7 E8 E9 EA EB EC ED EE EF F0 F1 F2 "
                              "F3 F4 F5 ");
  EXPECT_EQ(second.substr(10), "          F6 ");
}

TEST_F(LogTest, WithTheMaskZeroNothingIsQueued) {
  qen::log::g_levelMask.store(0);
  qen::log::LogMessage(qen::log::kTrace | qen::log::kDump, "x", nullptr);
  qen::log::DumpToDebugger(reinterpret_cast<const uint8_t*>("ab"), 2);
  qen::log::LogSingleLine("y");
  EXPECT_TRUE(qen::log::g_logQueue.empty());
  EXPECT_EQ(sim::DebugOutputText(), "");
}

}  // namespace
