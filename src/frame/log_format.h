// Pure formatting of the diagnostic log, apart from any platform call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace qen::log {

// "HH:MM:SS" of a time of day.
std::string TimeText(unsigned hour, unsigned minute, unsigned second);

// The line that stands in the file where lines were dropped because the queue
// was full: "<time of day>: <time>.<ms> LogMessage(): log queue full at <bound>
// bytes, dropped <count> lines\n", with the time of the first line dropped.
std::string DroppedLinesLine(const plat::TimeOfDay& firstDropped, uint64_t count,
                             size_t boundBytes);

// The texts that the data dump routine hands to LogMessage, in order: the label
// left-justified in 10 characters (10 blanks without a label), "%02X " per
// byte, a new text of 10 blanks whenever the running count passes 75, "..."
// after a dump cut to 20 bytes; a text is handed over at the end only when its
// count exceeds 4. A dump of no data gives the start alone.
std::vector<std::string> DumpTexts(const char* label, const uint8_t* data, uint32_t length,
                                   bool truncate);

// The pieces that the debugger dump routine sends: "USB32DLL: Buffer is :",
// then one piece per 16 bytes (each starting with a line feed, then " %02X "
// per byte), then a final line feed.
std::vector<std::string> DebuggerDumpPieces(const uint8_t* data, uint16_t length);

}  // namespace qen::log
