// The diagnostic log on the simulated machine: level filtering, the line
// format, the single-line routine and the dump routine as they reach the file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "frame/log.h"
#include "frame/log_queue.h"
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
  void TearDown() override {
    sim::HoldFileWrites(false);
    qen::g_dllProcessDetach.store(0);
    qen::log::g_levelMask.store(0);
  }

  // Runs `body` with the log started at `mask`, then stops it and returns the
  // file, without the line that ended the writer.
  template <typename Body>
  std::string Logged(uint32_t mask, Body body) {
    qen::log::g_levelMask.store(mask);
    threadsBefore_ = sim::LiveThreadCount();
    writerEnded_ = false;
    EXPECT_TRUE(qen::log::Start());
    body();
    if (!writerEnded_) EndTheWriter();
    qen::log::StopWriterAndFlush();
    std::ifstream in(sim::HostPath("C:\\Qen2kusb.log"), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string file = text.str();
    const std::string last = std::string(": ") + kEndOfTest + "\n";
    if (file.size() >= last.size() && file.compare(file.size() - last.size(), last.size(), last) == 0) {
      file.erase(file.rfind('\n', file.size() - last.size()) + 1);
    }
    return file;
  }

  // Ends the writer as NetShutdown does, with the shutdown flag, and waits
  // until it has ended by itself: the stop then finds no writer in the middle
  // of a batch to end by force (the stop's forced end comes after a fixed
  // sleep, and a batch it cuts is written again). The line that wakes the
  // writer goes through any mask, as the drain's last line.
  void EndTheWriter() {
    writerEnded_ = true;
    qen::g_dllProcessDetach.store(1);
    qen::log::LogMessage(qen::log::LevelMask(), kEndOfTest, nullptr);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sim::LiveThreadCount() > threadsBefore_) {
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the writer did not end";
      std::this_thread::yield();
    }
  }

  static constexpr const char* kEndOfTest = "end of test";
  bool writerEnded_ = false;
  size_t threadsBefore_ = 0;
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

// The file's lines without their time prefix ("HH:MM:SS: ").
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> messages;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    messages.push_back(line.size() >= 10 ? line.substr(10) : line);
  }
  return messages;
}

// Lines the writer has not yet written, because the disk does not answer or
// because the writer has ended at shutdown: they wait up to the bound, the rest
// is dropped and counted, and the file ends up with the lines in their order
// and the count after them.
struct StalledWriterCase {
  const char* name;
  bool diskHeld;            // else the writer has ended (shutdown flag)
  uint64_t writesAfterward; // writes made from the stall to the end of the drain
};

class LogStalledWriterTest : public LogTest,
                             public ::testing::WithParamInterface<StalledWriterCase> {};

TEST_P(LogStalledWriterTest, LinesPastTheBoundAreDroppedAndCountedInOneLine) {
  // Lines of 1024 bytes with their prefix and line feed: the bound holds 4096.
  constexpr size_t kLineBytes = 1024;
  constexpr size_t kFit = qen::log::kMaxQueuedBytes / kLineBytes;
  constexpr size_t kDropped = 7;  // and the line that ends the writer
  auto text = [](size_t i) {
    char number[16];
    std::snprintf(number, sizeof number, "L%06zu ", i);
    return std::string(number) + std::string(kLineBytes - 10 - 1 - 8, '.');
  };
  uint64_t writes = 0;
  const std::string file = Logged(0x01, [&] {
    if (GetParam().diskHeld) {
      sim::HoldFileWrites(true);
      qen::log::LogMessage(qen::log::kTrace, "first", nullptr);
      sim::WaitForHeldFileWrites(1);  // the writer is inside the write of "first"
    } else {
      qen::g_dllProcessDetach.store(1);
    }
    const uint64_t before = sim::FileWriteCount();
    for (size_t i = 0; i < kFit + kDropped; ++i) {
      qen::log::LogMessage(qen::log::kTrace, text(i).c_str(), nullptr);
    }
    sim::HoldFileWrites(false);
    EndTheWriter();  // its line is dropped as well
    qen::log::StopWriterAndFlush();
    writes = sim::FileWriteCount() - before;
  });

  const std::vector<std::string> messages = Messages(file);
  const size_t offset = GetParam().diskHeld ? 1 : 0;
  ASSERT_EQ(messages.size(), offset + kFit + 1) << "lines in the file";
  if (GetParam().diskHeld) EXPECT_EQ(messages[0], "first");
  for (size_t i = 0; i < kFit; ++i) {
    ASSERT_EQ(messages[offset + i], text(i)) << "line " << i;
  }
  EXPECT_TRUE(std::regex_match(
      messages.back(),
      std::regex("[0-9:]{8}\\.[0-9]{1,3} LogMessage\\(\\): log queue full at 4194304 bytes, "
                 "dropped 8 lines")))
      << messages.back();
  EXPECT_EQ(writes, GetParam().writesAfterward);
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, LogStalledWriterTest,
    ::testing::Values(
        // "first" in the held write, then everything that waited in one more
        // (the drain's, since the writer was told to end).
        StalledWriterCase{"DiskThatDoesNotAnswer", true, 2},
        // The unload's drain: one write.
        StalledWriterCase{"WriterEndedAtShutdown", false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogTest, LinesQueuedDuringAWriteGoOutTogetherInTheNextWrite) {
  uint64_t writes = 0;
  const std::string file = Logged(0x01, [&] {
    sim::HoldFileWrites(true);
    const uint64_t before = sim::FileWriteCount();
    qen::log::LogMessage(qen::log::kTrace, "first", nullptr);
    sim::WaitForHeldFileWrites(1);
    for (int i = 0; i < 50; ++i) {
      qen::log::LogMessage(qen::log::kTrace, std::to_string(i).c_str(), nullptr);
    }
    sim::HoldFileWrites(false);
    // "first", then the writer's next write.
    sim::WaitForFileWrites(before + 2);
    EndTheWriter();
    qen::log::StopWriterAndFlush();
    writes = sim::FileWriteCount() - before;
  });
  std::vector<std::string> expected{"first"};
  for (int i = 0; i < 50; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(Messages(file), expected);
  // The two writes of the writer and the drain's of the line that ended it.
  EXPECT_EQ(writes, 3u);
}

TEST_F(LogTest, LinesOfSeveralThreadsBelowTheBoundAllArriveEachThreadInOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  const std::string file = Logged(0x01, [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int n = 0; n < kLines; ++n) {
          const std::string text = "t" + std::to_string(t) + " n" + std::to_string(n);
          qen::log::LogMessage(qen::log::kTrace, text.c_str(), nullptr);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  std::vector<int> next(kThreads, 0);
  const std::vector<std::string> messages = Messages(file);
  for (const std::string& message : messages) {
    int t = -1;
    int n = -1;
    ASSERT_EQ(std::sscanf(message.c_str(), "t%d n%d", &t, &n), 2) << message;
    ASSERT_TRUE(t >= 0 && t < kThreads) << message;
    ASSERT_EQ(n, next[t]) << "thread " << t;
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

}  // namespace
