// The log queue's bound: which lines wait and which are dropped, how the
// dropped ones are reported, and that a taken queue accepts lines again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/log_queue.h"

namespace {

using qen::log::LogQueue;

constexpr plat::TimeOfDay kNoon{12, 0, 0, 0};

// A line of `length` bytes as LogMessage makes it: a zero-terminated block of
// the C runtime, ending in a line feed.
char* HeapLine(size_t length, char fill) {
  char* line = static_cast<char*>(std::calloc(length + 1, 1));
  std::memset(line, fill, length);
  line[length - 1] = '\n';
  return line;
}

struct PushCase {
  const char* name;
  size_t bound;
  std::vector<size_t> lengths;
  std::vector<bool> queued;
  size_t bytes;
  uint64_t dropped;
};

class LogQueueBoundTest : public ::testing::TestWithParam<PushCase> {};

TEST_P(LogQueueBoundTest, QueuesUpToTheBoundThenDropsUntilTaken) {
  const PushCase& c = GetParam();
  LogQueue queue(c.bound);
  std::vector<bool> queued;
  for (size_t length : c.lengths) queued.push_back(queue.Push(HeapLine(length, 'x'), length, kNoon));
  EXPECT_EQ(queued, c.queued);
  EXPECT_EQ(queue.bytes(), c.bytes);
  EXPECT_EQ(queue.dropped(), c.dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogQueueBoundTest,
    ::testing::Values(
        PushCase{"FitsExactly", 100, {60, 40}, {true, true}, 100, 0},
        PushCase{"OneByteOver", 100, {60, 41}, {true, false}, 60, 1},
        // Once a line is dropped, a later one that would fit is dropped too:
        // the dropped lines form one gap, reported in one place.
        PushCase{"ASmallLineAfterADropIsDroppedToo", 100, {60, 50, 5, 5}, {true, false, false, false},
                 60, 3},
        PushCase{"ALineLongerThanTheBoundAlone", 100, {101, 10}, {false, false}, 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogQueueTest, ATakenQueueHoldsTheLinesInOrderAndTheDropLineAfterThem) {
  LogQueue queue(8);
  ASSERT_TRUE(queue.Push(HeapLine(4, 'a'), 4, kNoon));
  ASSERT_TRUE(queue.Push(HeapLine(4, 'b'), 4, kNoon));
  ASSERT_FALSE(queue.Push(HeapLine(4, 'c'), 4, plat::TimeOfDay{9, 5, 7, 42}));
  ASSERT_FALSE(queue.Push(HeapLine(4, 'd'), 4, plat::TimeOfDay{9, 5, 8, 0}));

  LogQueue taken;
  queue.MoveTo(taken);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.dropped(), 0u);
  // The source accepts lines again at once.
  EXPECT_TRUE(queue.Push(HeapLine(8, 'e'), 8, kNoon));

  std::string text;
  taken.AppendTo(text);
  EXPECT_EQ(text,
            "aaa\nbbb\n"
            "09:05:07: 09:05:07.42 LogMessage(): log queue full at 8 bytes, dropped 2 lines\n");

  taken.Clear();
  EXPECT_TRUE(taken.empty());
  text.clear();
  taken.AppendTo(text);
  EXPECT_EQ(text, "");
}

}  // namespace
