/*
 * Recognises the lines of a hex dump and takes their bytes. ParseDumpLine tries the known labels
 * first and then the ten blanks of a continuation line, and hands the rest of the line to
 * ParseHexRun. The number of bytes found, set against BytesPerLine, tells whether more lines may
 * follow.
 */
#include "log_dump_lines.h"

#include <algorithm>
#include <string>

#include "log_patterns.h"
#include "log_text.h"

namespace qenusb {
namespace {

constexpr size_t kLabelField = 10;
constexpr size_t kDumpLineLimit = 75;

// Counts the bytes written until the line first passes the limit. After a field of 10, 21 bytes
// reach column 73 and the 22nd reaches 76, so 65 / 3 + 1 = 22 bytes fill the line.
size_t BytesPerLine(size_t startWidth) {
  return startWidth > kDumpLineLimit ? 1 : (kDumpLineLimit - startWidth) / 3 + 1;
}

// Parses the "XX XX ... [...]" part of a dump line. A last byte cut by the end
// of the log is dropped and marks the dump as cut.
bool ParseHexRun(std::string_view s, std::vector<uint8_t>* bytes, bool* cut) {
  size_t at = 0;
  while (at < s.size()) {
    if (s.substr(at) == "...") {
      *cut = true;
      return true;
    }
    if (at + 1 < s.size() && IsHex(s[at]) && IsHex(s[at + 1]) &&
        (at + 2 == s.size() || s[at + 2] == ' ')) {
      bytes->push_back(static_cast<uint8_t>(std::stoul(std::string(s.substr(at, 2)), nullptr, 16)));
      at += 3;
      continue;
    }
    // A single digit at the very end is half a byte: "A5 0" gives A5 and a cut dump.
    if (at + 1 == s.size() && IsHex(s[at])) {
      *cut = true;
      return true;
    }
    return false;
  }
  return true;
}

}  // namespace

bool ParseDumpLine(std::string_view text, DumpLine* line) {
  for (const char* l : DumpLabels()) {
    const std::string_view label(l);
    if (text.compare(0, label.size(), label) != 0) continue;
    const size_t width = std::max(kLabelField, label.size());
    std::string_view rest = text.size() > width ? text.substr(width) : std::string_view();
    if (text.size() > label.size() &&
        text.substr(label.size(), std::min(text.size(), width) - label.size()).find_first_not_of(' ') !=
            std::string_view::npos) {
      // Something other than blanks stands between the label and the column where the bytes begin,
      // so this is a message that merely starts like a dump.
      continue;
    }
    DumpLine parsed;
    parsed.label = l;
    if (!ParseHexRun(rest, &parsed.bytes, &parsed.cut)) continue;
    parsed.full = !parsed.cut && parsed.bytes.size() == BytesPerLine(width);
    *line = std::move(parsed);
    return true;
  }
  // Exactly ten blanks pass as a continuation line without bytes; the caller has to decide what
  // such a line means.
  if (text.size() < kLabelField || text.substr(0, kLabelField).find_first_not_of(' ') != std::string_view::npos) {
    return false;
  }
  DumpLine parsed;
  if (!ParseHexRun(text.substr(kLabelField), &parsed.bytes, &parsed.cut)) return false;
  parsed.full = !parsed.cut && parsed.bytes.size() == BytesPerLine(kLabelField);
  *line = std::move(parsed);
  return true;
}

}  // namespace qenusb
