// Reading the module's diagnostic log: its lines become events, the events a
// summary a person can act on, and the hex dumps a listing of NPA packets.
//
// The reader copes with what real logs look like: a last line cut in the
// middle, lines of several threads interleaved, messages that carry their own
// line feeds, and lines it does not know (counted, never fatal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace qenusb {

// A time of day in milliseconds, or unknown (-1).
struct LogTime {
  int32_t millis = -1;
  bool Known() const { return millis >= 0; }
};
std::string TimeText(LogTime t);  // "HH:MM:SS.mmm", or "?"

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

ParsedLog ParseLog(std::istream& in);

// How often something happened, and when first and last.
struct Occurrence {
  size_t count = 0;
  LogTime first, last;
  void Add(LogTime t);
};

enum class Tally {
  Reported,
  QueriesAnswered,
  AnsweredAfterRecovery,
  AnsweredWithErrorBit,
  QueryTimeouts,
  QueriesNoReplyWanted,
  NpaModeRecoveries,
  NpaModeRecoveryFailed,
  PrintAcknowledged,
  BusyResends,
  PrintGivenUp,
  PrintTimeouts,
  RawWrites,
  RawWriteFailures,
  WriteFailures,
  BadRequests,
  NpaModeAtDocStart,
  ReadThreadStarts,
  ReadPipeRefreshes,
  ReadThreadGaveUp,
  Unfinished,
};

struct PrinterSummary {
  uint32_t handle = 0;
  std::string portName;    // the module's own port name
  std::string systemPort;  // USB001 ...
  std::map<Tally, Occurrence> tallies;
};

struct LogSummary {
  std::map<uint32_t, PrinterSummary> printers;
  std::vector<std::string> discoveredPorts;      // port names built by discovery
  std::map<std::string, Occurrence> discovery;   // by description
  std::map<std::string, Occurrence> unnamed;     // read pipe and waits: lines that name no printer
  Occurrence writeHandleRejected;
};

LogSummary Summarise(const ParsedLog& log);
void WriteSummary(const ParsedLog& log, const LogSummary& summary, std::ostream& out);

// One NPA packet put back together from the dumps.
struct PacketRecord {
  LogTime time;
  size_t line = 0;
  bool written = false;  // written to the printer, or read from it
  std::vector<uint8_t> bytes;
  size_t reads = 1;      // reads the packet was joined from
  bool complete = true;  // all length + 3 bytes are there
  size_t skipped = 0;    // bytes before it that began no packet
};

// Writes come from the write dumps, one dump each; reads from the dumps of the
// raw reads, joined into packets by the length field.
std::vector<PacketRecord> JoinPackets(const ParsedLog& log);
std::string FlagNames(uint8_t flags);  // "error busy continue", or "-"
// The header fields a packet has, each with two blanks before it:
// "  length 3  flags 0x00 (-)  command 0xE0  sub-command 0x12".
std::string NpaHeaderText(const uint8_t* packet, size_t size);
void WritePackets(const std::vector<PacketRecord>& packets, std::ostream& out);

// The whole `log` command: the summary, then with packets the packet listing.
void ExplainLog(std::istream& in, std::ostream& out, bool packets);

}  // namespace qenusb
