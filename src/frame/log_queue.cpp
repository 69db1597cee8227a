/*
 * Holds heap-allocated log lines up to a byte bound, counts what is refused, and renders both as
 * one string for the writer.
 */
#include "frame/log_queue.h"

#include <cstdlib>
#include <utility>

#include "frame/log_format.h"

namespace qen::log {

bool LogQueue::Push(char* line, size_t length, const plat::TimeOfDay& now) {
  // bytes_ never exceeds maxBytes_, so the subtraction cannot wrap.
  if (dropped_ != 0 || length > maxBytes_ - bytes_) {
    if (dropped_ == 0) firstDropped_ = now;
    ++dropped_;
    std::free(line);
    return false;
  }
  lines_.push_back(Line{line, length});
  bytes_ += length;
  return true;
}

void LogQueue::MoveTo(LogQueue& into) {
  // The bound travels with the lines, so AppendTo reports the one that applied when they were
  // dropped.
  std::swap(maxBytes_, into.maxBytes_);
  std::swap(lines_, into.lines_);
  std::swap(bytes_, into.bytes_);
  std::swap(dropped_, into.dropped_);
  std::swap(firstDropped_, into.firstDropped_);
}

void LogQueue::AppendTo(std::string& out) const {
  for (const Line& line : lines_) out.append(line.text, line.length);
  if (dropped_ != 0) out += DroppedLinesLine(firstDropped_, dropped_, maxBytes_);
}

void LogQueue::Clear() {
  for (const Line& line : lines_) std::free(line.text);
  lines_.clear();
  bytes_ = 0;
  dropped_ = 0;
}

}  // namespace qen::log
