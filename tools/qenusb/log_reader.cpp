#include "log_reader.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log_dump_lines.h"
#include "log_matcher.h"
#include "log_text.h"

namespace qenusb {
namespace {

constexpr size_t kUnknownSamples = 5;

// The file's own prefix "HH:MM:SS: ".
bool FilePrefix(std::string_view line, LogTime* time) {
  int32_t seconds = 0;
  if (line.size() < 10 || !TimeOfDayAt(line, 0, &seconds) || line[8] != ':' || line[9] != ' ') {
    return false;
  }
  time->millis = seconds * 1000;
  return true;
}

}  // namespace

ParsedLog ParseLog(std::istream& in) {
  ParsedLog log;
  std::vector<size_t> openDumps;  // dumps whose last line was full, newest last
  LogTime fileTime;
  std::string raw;
  while (std::getline(in, raw)) {
    ++log.lines;
    const bool lastCut = in.eof();  // getline stopped at the end, not at a line feed
    if (lastCut) log.endsMidLine = true;
    std::string_view line(raw);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // A line without the file's prefix continues a message that carried its
    // own line feeds; it keeps the time of the line before.
    LogTime prefixTime;
    if (FilePrefix(line, &prefixTime)) {
      fileTime = prefixTime;
      line.remove_prefix(10);
    }
    if (fileTime.Known()) {
      if (!log.first.Known()) log.first = fileTime;
      log.last = fileTime;
    }

    DumpLine dump;
    if (ParseDumpLine(line, &dump)) {
      if (dump.label != nullptr) {
        ++log.dumpLines;
        DumpRecord record;
        record.label = dump.label;
        record.time = fileTime;
        record.line = log.lines;
        record.bytes = std::move(dump.bytes);
        record.cut = dump.cut || lastCut;
        record.open = dump.full && !lastCut;
        log.dumps.push_back(std::move(record));
        if (log.dumps.back().open) openDumps.push_back(log.dumps.size() - 1);
        continue;
      }
      if (!openDumps.empty()) {
        ++log.dumpLines;
        DumpRecord& record = log.dumps[openDumps.back()];
        record.bytes.insert(record.bytes.end(), dump.bytes.begin(), dump.bytes.end());
        record.cut = dump.cut || lastCut;
        record.open = dump.full && !lastCut;
        if (!record.open) openDumps.pop_back();
        continue;
      }
      if (dump.bytes.empty() && !dump.cut) {
        ++log.blank;
        continue;
      }
      // bytes of a dump whose first line is missing: fall through, unknown
    }

    const std::string_view text = Trim(line);
    if (text.empty()) {
      ++log.blank;
      continue;
    }
    // The module ends every line with a line feed: a last line without one
    // was cut, and its fields cannot be trusted even where it still matches.
    if (lastCut) {
      log.lastLineUnread = true;
      continue;
    }

    MatchState m;
    const LinePattern* hit = MatchLine(text, m);
    LogTime stamp = m.stamp;
    if (hit == nullptr) {
      // Lines of the single-line routine carry the stamp before their text.
      LogTime lead;
      const size_t n = StampAt(text, 0, &lead);
      if (n > 0 && n < text.size() && text[n] == ' ') {
        hit = MatchLine(Trim(text.substr(n + 1)), m);
        stamp = lead;
      }
    }
    if (hit == nullptr) {
      ++log.unknown;
      if (log.unknownSamples.size() < kUnknownSamples) {
        log.unknownSamples.push_back("line " + std::to_string(log.lines) + ": " + std::string(text));
      }
      continue;
    }
    LogEvent event;
    event.kind = hit->kind;
    event.time = stamp.Known() ? stamp : fileTime;
    event.line = log.lines;
    event.args = std::move(m.args);
    event.what = hit->what;
    log.events.push_back(std::move(event));
  }
  return log;
}

}  // namespace qenusb
