// The summary of a read log that a person can act on: per printer what its
// calls came to (answered, unanswered, recovered, busy, failed), what discovery
// met, and the pipe and wait troubles that name no printer; each count with the
// first and last time it happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "log_records.h"

namespace qenusb {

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

// The whole `log` command: read the log, write its summary, then with
// packets the packet listing.
void ExplainLog(std::istream& in, std::ostream& out, bool packets);

}  // namespace qenusb
