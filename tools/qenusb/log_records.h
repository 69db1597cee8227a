// What a read log is made of: the times it carries, the module's messages
// recognised as events, its hex dumps joined from their lines, and the counts
// of the lines that were neither.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qenusb {

// A time of day in milliseconds, or unknown (-1).
struct LogTime {
  int32_t millis = -1;
  bool Known() const { return millis >= 0; }
};

// What a recognised line says.
enum class LineKind {
  Other,  // a line of the module that the summary does not count
  DeviceRead,
  DevicePortName,
  DeviceNotPrinter,
  DeviceOpenRefused,
  DiscoveryFailed,
  PortMapped,
  PrinterReported,
  WriteCalled,
  WriteHandleRejected,
  BadRequestKind,
  WriteFailed,
  FailureExit,
  QueryNoReplyWanted,
  QueryErrorBit,
  QueryNoReply,
  NpaModeWritten,
  NpaModeWriteFailed,
  QueryRewriteFailed,
  QueryTimeout,
  QueryEnd,
  PrintTimeout,
  BusyResend,
  PrintEnd,
  RawWriteDone,
  RawWriteFailed,
  NpaModeAtDocStart,
  ReadThreadStarted,
  ReadPipeOpenFailed,
  ReadPipeRefresh,
  ReadThreadGaveUp,
  ReadPipeError,
  ResponseWaitTimeout,
  PipeWriteError,
  ExportException,
};

struct LogEvent {
  LineKind kind = LineKind::Other;
  LogTime time;
  size_t line = 0;                 // 1-based line number in the log
  std::vector<std::string> args;   // the line's fields, in the order of its format
  const char* what = "";           // short description of the line kind
};

// One hex dump joined from its lines.
struct DumpRecord {
  std::string label;
  LogTime time;
  size_t line = 0;
  std::vector<uint8_t> bytes;
  bool cut = false;   // shortened by the module ("...") or by the end of the log
  bool open = false;  // its last line was full, so more lines may follow
};

struct ParsedLog {
  std::vector<LogEvent> events;
  std::vector<DumpRecord> dumps;
  size_t lines = 0;      // physical lines read
  size_t blank = 0;      // empty lines (messages with their own line feed leave them)
  size_t dumpLines = 0;
  size_t unknown = 0;
  std::vector<std::string> unknownSamples;  // "line N: text", the first few
  bool endsMidLine = false;                 // the last line has no line feed
  bool lastLineUnread = false;              // ... and could not be read for it
  LogTime first, last;
};

}  // namespace qenusb
