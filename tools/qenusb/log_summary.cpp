#include "log_summary.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "log_packets.h"
#include "log_reader.h"
#include "log_text.h"

namespace qenusb {

void Occurrence::Add(LogTime t) {
  ++count;
  if (count == 1) first = t;
  last = t;
}

namespace {

// From events to tallies. One NetWrite call of a printer runs at a time (the
// module holds the printer's write mutex for the whole call), so the lines of
// a call are gathered per handle even when other printers' lines interleave.

struct WriteCall {
  bool noReply = false;
  bool recovered = false;
  bool recoveryFailed = false;
  bool timedOut = false;
  bool writeFailed = false;
  bool noReplyWanted = false;
  bool badRequest = false;
  size_t busy = 0;
};

uint32_t HandleArg(const LogEvent& e, size_t index) {
  if (index >= e.args.size()) return 0;
  return static_cast<uint32_t>(std::strtoul(e.args[index].c_str(), nullptr, 10));
}

class Summariser {
 public:
  LogSummary Run(const ParsedLog& log) {
    for (const LogEvent& e : log.events) Take(e);
    for (auto& entry : calls_) Printer(entry.first).tallies[Tally::Unfinished].Add(log.last);
    return std::move(summary_);
  }

 private:
  PrinterSummary& Printer(uint32_t handle) {
    PrinterSummary& p = summary_.printers[handle];
    p.handle = handle;
    return p;
  }
  void Count(uint32_t handle, Tally tally, LogTime t) { Printer(handle).tallies[tally].Add(t); }

  WriteCall& Call(uint32_t handle) { return calls_[handle]; }

  void EndQuery(uint32_t h, LogTime t) {
    const WriteCall c = Call(h);
    calls_.erase(h);
    if (c.noReplyWanted) {
      Count(h, Tally::QueriesNoReplyWanted, t);
    } else if (!c.noReply) {
      Count(h, Tally::QueriesAnswered, t);
    } else if (c.recovered && !c.recoveryFailed && !c.timedOut) {
      Count(h, Tally::QueriesAnswered, t);
      Count(h, Tally::AnsweredAfterRecovery, t);
    } else {
      Count(h, Tally::QueryTimeouts, t);
    }
  }

  void EndPrint(uint32_t h, LogTime t) {
    const WriteCall c = Call(h);
    calls_.erase(h);
    Count(h, c.timedOut ? Tally::PrintTimeouts : Tally::PrintAcknowledged, t);
  }

  void EndFailed(uint32_t h, LogTime t) {
    const WriteCall c = Call(h);
    calls_.erase(h);
    if (c.busy > 0 && !c.writeFailed) Count(h, Tally::PrintGivenUp, t);
    // write failures and refused request kinds were counted at their own line
  }

  void Take(const LogEvent& e) {
    const LogTime t = e.time;
    const uint32_t h = HandleArg(e, 0);
    switch (e.kind) {
      case LineKind::Other:
        break;
      case LineKind::DevicePortName:
        if (std::find(summary_.discoveredPorts.begin(), summary_.discoveredPorts.end(), e.args[0]) ==
            summary_.discoveredPorts.end()) {
          summary_.discoveredPorts.push_back(e.args[0]);
        }
        break;
      case LineKind::DeviceRead:
        summary_.discovery["printer device ID read"].Add(t);
        break;
      case LineKind::DeviceNotPrinter:
      case LineKind::DeviceOpenRefused:
        summary_.discovery[e.kind == LineKind::DeviceNotPrinter ? "device that is no printer skipped"
                                                                  : "device open refused (not a printer)"]
            .Add(t);
        break;
      case LineKind::DiscoveryFailed:
        summary_.discovery[e.what].Add(t);
        break;
      case LineKind::PortMapped:
        portNames_[e.args[0]] = e.args[1];
        break;
      case LineKind::PrinterReported: {
        PrinterSummary& p = Printer(HandleArg(e, 1));
        p.systemPort = e.args[0];
        auto name = portNames_.find(e.args[0]);
        if (name != portNames_.end()) p.portName = name->second;
        p.tallies[Tally::Reported].Add(t);
        break;
      }
      case LineKind::WriteCalled:
        if (calls_.count(h) != 0) {
          calls_.erase(h);
          Count(h, Tally::Unfinished, t);
        }
        Call(h) = WriteCall{};
        break;
      case LineKind::WriteHandleRejected:
        summary_.writeHandleRejected.Add(t);
        break;
      case LineKind::BadRequestKind:
        Call(h).badRequest = true;
        Count(h, Tally::BadRequests, t);
        break;
      case LineKind::WriteFailed:
        Call(h).writeFailed = true;
        Count(h, Tally::WriteFailures, t);
        break;
      case LineKind::FailureExit:
        EndFailed(h, t);
        break;
      case LineKind::QueryNoReplyWanted:
        Call(h).noReplyWanted = true;
        break;
      case LineKind::QueryErrorBit:
        Count(h, Tally::AnsweredWithErrorBit, t);
        break;
      case LineKind::QueryNoReply:
        Call(h).noReply = true;
        break;
      case LineKind::NpaModeWritten:
        Call(h).recovered = true;
        Count(h, Tally::NpaModeRecoveries, t);
        break;
      case LineKind::NpaModeWriteFailed:
      case LineKind::QueryRewriteFailed:
        Call(h).recoveryFailed = true;
        Count(h, Tally::NpaModeRecoveryFailed, t);
        break;
      case LineKind::QueryTimeout:
      case LineKind::PrintTimeout:
        Call(h).timedOut = true;
        break;
      case LineKind::QueryEnd:
        EndQuery(h, t);
        break;
      case LineKind::BusyResend:
        ++Call(h).busy;
        Count(h, Tally::BusyResends, t);
        break;
      case LineKind::PrintEnd:
        EndPrint(h, t);
        break;
      case LineKind::RawWriteDone:
      case LineKind::RawWriteFailed:
        calls_.erase(h);
        Count(h, e.kind == LineKind::RawWriteDone ? Tally::RawWrites : Tally::RawWriteFailures, t);
        break;
      case LineKind::NpaModeAtDocStart:
        Count(h, Tally::NpaModeAtDocStart, t);
        break;
      case LineKind::ReadThreadStarted:
        Count(h, Tally::ReadThreadStarts, t);
        break;
      case LineKind::ReadPipeRefresh:
        Count(h, Tally::ReadPipeRefreshes, t);
        break;
      case LineKind::ReadThreadGaveUp:
        Count(h, Tally::ReadThreadGaveUp, t);
        break;
      case LineKind::ReadPipeOpenFailed: {
        const std::string& path = e.args[0];
        const bool readPipe = path.size() >= 6 && path.compare(path.size() - 6, 6, "PIPE01") == 0;
        summary_.unnamed[readPipe ? "read pipe open failed" : "pipe open failed (write)"].Add(t);
        break;
      }
      case LineKind::ReadPipeError:
      case LineKind::ResponseWaitTimeout:
      case LineKind::PipeWriteError:
        summary_.unnamed[e.what].Add(t);
        break;
      case LineKind::ExportException:
        summary_.unnamed["exception caught in " + e.args[0]].Add(t);
        break;
    }
  }

  LogSummary summary_;
  std::map<uint32_t, WriteCall> calls_;        // open NetWrite calls by handle
  std::map<std::string, std::string> portNames_;  // system port -> the module's port name
};

struct TallyName {
  Tally tally;
  const char* name;
};

constexpr TallyName kTallyNames[] = {
    {Tally::Reported, "reported to the host"},
    {Tally::QueriesAnswered, "queries answered"},
    {Tally::AnsweredAfterRecovery, "  of them after NPA-mode recovery"},
    {Tally::AnsweredWithErrorBit, "  of them with the error bit"},
    {Tally::QueryTimeouts, "queries unanswered (time-out)"},
    {Tally::QueriesNoReplyWanted, "queries sent, no reply wanted"},
    {Tally::NpaModeRecoveries, "NPA-mode recoveries"},
    {Tally::NpaModeRecoveryFailed, "NPA-mode recoveries not written"},
    {Tally::PrintAcknowledged, "print packets acknowledged"},
    {Tally::BusyResends, "busy resends"},
    {Tally::PrintGivenUp, "print packets given up (busy)"},
    {Tally::PrintTimeouts, "print packets unanswered (time-out)"},
    {Tally::RawWrites, "raw data writes"},
    {Tally::RawWriteFailures, "raw data writes failed"},
    {Tally::WriteFailures, "NPA writes failed"},
    {Tally::BadRequests, "calls with an unknown request kind"},
    {Tally::NpaModeAtDocStart, "NPA mode set at document start"},
    {Tally::ReadThreadStarts, "read threads started"},
    {Tally::ReadPipeRefreshes, "read pipe not opened, discovery rerun"},
    {Tally::ReadThreadGaveUp, "read threads ended, pipe never opened"},
    {Tally::Unfinished, "calls unfinished in the log"},
};

void WriteOccurrence(std::ostream& out, const std::string& name, const Occurrence& o) {
  char text[160];
  std::snprintf(text, sizeof text, "  %-40s %5zu  first %s  last %s\n", name.c_str(), o.count,
                TimeText(o.first).c_str(), TimeText(o.last).c_str());
  out << text;
}

std::string PortText(const std::string& s) { return s.empty() ? "?" : s; }

}  // namespace

LogSummary Summarise(const ParsedLog& log) { return Summariser().Run(log); }

void WriteSummary(const ParsedLog& log, const LogSummary& summary, std::ostream& out) {
  out << "Log: " << log.lines << " lines, " << log.events.size() << " messages, " << log.dumpLines
      << " dump lines, " << log.blank << " empty, " << log.unknown << " unknown; from "
      << TimeText(log.first) << " to " << TimeText(log.last) << "\n";
  if (log.endsMidLine) {
    out << "The log ends in the middle of a line"
        << (log.lastLineUnread ? " (that line is not counted)" : "") << ".\n";
  }
  if (!log.unknownSamples.empty()) {
    out << "Unknown lines" << (log.unknown > log.unknownSamples.size() ? " (the first few)" : "")
        << ":\n";
    for (const std::string& s : log.unknownSamples) out << "  " << s << "\n";
  }

  size_t reported = 0;
  for (const auto& entry : summary.printers) {
    if (entry.second.tallies.count(Tally::Reported) != 0) ++reported;
  }
  out << "\nPrinters found: " << reported << "\n";
  for (const auto& entry : summary.printers) {
    const PrinterSummary& p = entry.second;
    auto r = p.tallies.find(Tally::Reported);
    if (r == p.tallies.end()) continue;
    out << "  " << p.handle << "  " << PortText(p.portName) << "  on " << PortText(p.systemPort)
        << "  first " << TimeText(r->second.first) << "  last " << TimeText(r->second.last) << "\n";
  }
  if (!summary.discoveredPorts.empty()) {
    out << "Port names built by discovery:";
    for (const std::string& name : summary.discoveredPorts) out << " " << name;
    out << "\n";
  }
  for (const auto& entry : summary.discovery) WriteOccurrence(out, entry.first, entry.second);

  for (const auto& entry : summary.printers) {
    const PrinterSummary& p = entry.second;
    bool any = false;
    for (const auto& t : p.tallies) any = any || t.first != Tally::Reported;
    if (!any) continue;
    out << "\nPrinter " << p.handle << " (" << PortText(p.portName) << "):\n";
    for (const TallyName& n : kTallyNames) {
      if (n.tally == Tally::Reported) continue;
      auto t = p.tallies.find(n.tally);
      if (t != p.tallies.end()) WriteOccurrence(out, n.name, t->second);
    }
  }

  if (!summary.unnamed.empty() || summary.writeHandleRejected.count != 0) {
    out << "\nPipes, waits and exceptions (these lines name no printer):\n";
    for (const auto& entry : summary.unnamed) WriteOccurrence(out, entry.first, entry.second);
    if (summary.writeHandleRejected.count != 0) {
      WriteOccurrence(out, "NetWrite with an unknown handle", summary.writeHandleRejected);
    }
  }
}

void ExplainLog(std::istream& in, std::ostream& out, bool packets) {
  const ParsedLog log = ParseLog(in);
  WriteSummary(log, Summarise(log), out);
  if (packets) {
    out << "\n";
    WritePackets(JoinPackets(log), out);
  }
}

}  // namespace qenusb
