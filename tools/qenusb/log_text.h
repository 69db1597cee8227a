// The small pieces of a log line's text: the blanks and line feeds at its
// ends, digits, and the times of day the file and the module's callers write
// (read from a line, and written back for the tool's output).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "log_records.h"

namespace qenusb {

// Without the blanks and line feeds at both ends (and a carriage return at the end).
std::string_view Trim(std::string_view s);

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string TimeText(LogTime t);  // "HH:MM:SS.mmm", or "?"

// "HH:MM:SS" at pos, as seconds of the day.
bool TimeOfDayAt(std::string_view t, size_t pos, int32_t* seconds);

// The caller's stamp "HH:MM:SS.m" (one to three millisecond digits; the packet
// reader writes a blank instead of the full stop). Returns its length, or 0.
size_t StampAt(std::string_view t, size_t pos, LogTime* time);

}  // namespace qenusb
