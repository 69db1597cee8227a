/*
 * Turns the times of day in log text into milliseconds since midnight and back, and strips blanks
 * from line ends. StampAt builds on TimeOfDayAt and adds the milliseconds. Both report failure by
 * their return value and then leave the caller's output untouched.
 */
#include "log_text.h"

#include <cstdio>

namespace qenusb {

std::string TimeText(LogTime t) {
  if (!t.Known()) return "?";
  char text[16];
  const int32_t s = t.millis / 1000;
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", (s / 3600) % 100, (s / 60) % 60, s % 60,
                t.millis % 1000);
  return text;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == '\n' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool TimeOfDayAt(std::string_view t, size_t pos, int32_t* seconds) {
  if (pos + 8 > t.size()) return false;
  for (size_t k : {0u, 1u, 3u, 4u, 6u, 7u}) {
    if (!IsDigit(t[pos + k])) return false;
  }
  if (t[pos + 2] != ':' || t[pos + 5] != ':') return false;
  auto two = [&](size_t k) { return (t[pos + k] - '0') * 10 + (t[pos + k + 1] - '0'); };
  *seconds = two(0) * 3600 + two(3) * 60 + two(6);
  return true;
}

size_t StampAt(std::string_view t, size_t pos, LogTime* time) {
  int32_t seconds = 0;
  if (!TimeOfDayAt(t, pos, &seconds)) return 0;
  size_t at = pos + 8;
  if (at >= t.size() || (t[at] != '.' && t[at] != ' ')) return 0;
  ++at;
  int32_t millis = 0;
  size_t digits = 0;
  while (at < t.size() && IsDigit(t[at]) && digits < 3) {
    millis = millis * 10 + (t[at] - '0');
    ++at;
    ++digits;
  }
  // A fourth digit refuses the stamp rather than being cut off. The digits count as a plain
  // number: "01:02:03.45" gives 3723 * 1000 + 45 = 3723045 and length 11, so ".5" means 5 ms.
  if (digits == 0 || (at < t.size() && IsDigit(t[at]))) return 0;
  time->millis = seconds * 1000 + millis;
  return at - pos;
}

}  // namespace qenusb
