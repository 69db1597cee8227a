// The lines of the module's hex dumps: a label in a field of at least ten
// characters, then "%02X " per byte; a line is written once it passes 75
// characters, and the rest of the dump follows on lines that start with ten
// blanks. A dump cut short ends with "...".
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qenusb {

struct DumpLine {
  const char* label = nullptr;  // null for a continuation line
  std::vector<uint8_t> bytes;
  bool cut = false;   // ends with "...", or with half a byte (the log was cut)
  bool full = false;  // holds as many bytes as a line takes: more lines may follow
};

// Reads a line (without the file's prefix) as the first line of a dump with one
// of the module's labels, or as a continuation line; false when it is neither.
bool ParseDumpLine(std::string_view text, DumpLine* line);

}  // namespace qenusb
