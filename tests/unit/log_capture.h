// The module's log as tests read it: started with a level mask, stopped and
// flushed, and the file's whole text handed back; and counting a text's
// occurrences in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "frame/log.h"
#include "platform/sim/sim.h"

namespace testlog {

// Sets the level mask and starts the writer; false when the log did not start.
inline bool Start(uint32_t mask) {
  qen::log::g_levelMask.store(mask);
  return qen::log::Start();
}

// Stops the writer after its last line, turns logging off and returns the
// text of the log file.
inline std::string StopAndRead() {
  qen::log::StopWriterAndFlush();
  qen::log::g_levelMask.store(0);
  std::ifstream in(sim::HostPath("C:\\Qen2kusb.log"), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A log a test starts and that is stopped once: by the test when it reads the
// log, or else by the fixture's end.
class Capture {
 public:
  bool Start(uint32_t mask) {
    running_ = testlog::Start(mask);
    return running_;
  }
  // The log's text; empty when it was not running.
  std::string Stop() {
    if (!running_) return "";
    running_ = false;
    return StopAndRead();
  }

 private:
  bool running_ = false;
};

// How often `part` occurs in `text`, overlapping occurrences included.
inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace testlog
