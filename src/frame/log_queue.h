// The lines that wait for the log writer, with a bound on their bytes.
//
// Not locked by itself: the log mutex guards the module's queue, and a queue
// the writer has taken is the writer's alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "platform/clock.h"

namespace qen::log {

// The most bytes of lines that wait for the writer. Past it lines are dropped
// until the writer next takes the queue, and one line in their place says how
// many: memory stays bounded when the disk is slower than the callers (or the
// writer has ended at shutdown), and the final drain at unload stays one
// bounded write.
constexpr size_t kMaxQueuedBytes = size_t{4} << 20;

class LogQueue {
 public:
  explicit LogQueue(size_t maxBytes = kMaxQueuedBytes) : maxBytes_(maxBytes) {}
  ~LogQueue() { Clear(); }
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Takes `line`, a zero-terminated heap block of the C runtime with `length`
  // bytes before its zero. Once the lines waiting and this one would pass the
  // bound, this line and every later one until the next MoveTo are freed and
  // counted instead, so that the dropped lines form one gap; `now` is kept as
  // the time of the gap's first line. True when the line was queued.
  bool Push(char* line, size_t length, const plat::TimeOfDay& now);

  // Hands every line and the count of dropped ones to `into`, which must be
  // empty; this queue is then empty and accepts lines again.
  void MoveTo(LogQueue& into);

  // Appends the lines in their order and, after them, the line that reports
  // the dropped ones when there are any.
  void AppendTo(std::string& out) const;

  // Frees every line and forgets the dropped ones.
  void Clear();

  bool empty() const { return lines_.empty() && dropped_ == 0; }
  size_t lineCount() const { return lines_.size(); }
  size_t bytes() const { return bytes_; }
  uint64_t dropped() const { return dropped_; }

 private:
  struct Line {
    char* text;
    size_t length;
  };
  size_t maxBytes_;
  std::deque<Line> lines_;
  size_t bytes_ = 0;
  uint64_t dropped_ = 0;
  plat::TimeOfDay firstDropped_{};
};

}  // namespace qen::log
