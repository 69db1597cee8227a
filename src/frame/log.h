// The diagnostic log: level mask, LogMessage with its queue and writer thread,
// the time stamp of messages, the dump routines and the single-line routine.
//
// Callers test On() before they build a message, so that with the mask 0 the
// cost is one load and one test.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace qen::log {

constexpr uint32_t kTrace = 0x01;  // every trace message
constexpr uint32_t kDump = 0x10;   // hex dumps of packet data

extern std::atomic<uint32_t> g_levelMask;

inline uint32_t LevelMask() { return g_levelMask.load(std::memory_order_relaxed); }
inline bool On() { return LevelMask() != 0; }

// The caller's time stamp "%s.%u": time of day as eight characters and the
// millisecond part of the same moment.
struct Stamp {
  char text[9];
  unsigned millis;
};
Stamp Now();

// One line: "<time of day>: " + the strings up to the null pointer + "\n".
// Written only when the mask and cls share a bit.
void LogMessage(uint32_t cls, const char* first, ...);

// printf-style text, then LogMessage(cls, text, nullptr).
void Logf(uint32_t cls, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Single-line routine: "%s.%u %s\n" at class 1 and to the debugger output;
// nothing when the mask is 0.
void LogSingleLine(const std::string& text);
// A finished line to the log at class 1 and to the debugger output; nothing
// when the mask is 0.
void LogLineAndDebug(const std::string& line);
void LogSingleLinef(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Data dump routine: hex dump at class 0x10 (see log_format.h for the layout).
void DumpData(const char* label, const uint8_t* data, uint32_t length, bool truncate);

// Debugger dump routine: hex dump to the debugger output; only when the mask
// is non-zero.
void DumpToDebugger(const uint8_t* data, uint16_t length);

// printf-style text to the debugger output (callers decide whether the mask
// matters for their line).
void DebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A handle as the log prints it in a "%d" field.
inline int HandleNumber(const void* handle) {
  return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}

// Module start and stop (module entry only).
bool ReadLevel();          // reads LoggingLevel, creating the key when missing
bool Start();              // file, mutex, event, writer thread
void StopWriterAndFlush(); // detach: stop the writer, drain the queue, close all

}  // namespace qen::log

// A level-1 line whose format begins with the "%s.%u" stamp; the stamp's two
// arguments are supplied here. Nothing is formatted when the mask is 0.
#define QEN_LOG_STAMPED(format, ...)                                           \
  do {                                                                         \
    if (::qen::log::On()) {                                                    \
      ::qen::log::Stamp qenStamp_ = ::qen::log::Now();                         \
      ::qen::log::Logf(::qen::log::kTrace, format, qenStamp_.text,             \
                       qenStamp_.millis, ##__VA_ARGS__);                       \
    }                                                                          \
  } while (0)

// A level-1 line without a stamp of its own.
#define QEN_LOG(format, ...)                                                   \
  do {                                                                         \
    if (::qen::log::On()) ::qen::log::Logf(::qen::log::kTrace, format, ##__VA_ARGS__); \
  } while (0)
