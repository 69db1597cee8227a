/*
 * Turns times, drop counts and packet bytes into finished log text, keeping no state between
 * calls. The report of dropped lines takes its clock text from the time helper. Both dump routines
 * return separate texts in sending order and leave the sending to the caller.
 */
#include "frame/log_format.h"

#include <cstdio>

namespace qen::log {

std::string TimeText(unsigned hour, unsigned minute, unsigned second) {
  char text[16];
  // The remainder by 100 holds each field to two digits, so the text is eight characters for any
  // input.
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", hour % 100, minute % 100, second % 100);
  return text;
}

std::string DroppedLinesLine(const plat::TimeOfDay& firstDropped, uint64_t count,
                             size_t boundBytes) {
  const std::string time = TimeText(firstDropped.hour, firstDropped.minute, firstDropped.second);
  char text[160];
  std::snprintf(text, sizeof text,
                "%s: %s.%u LogMessage(): log queue full at %llu bytes, dropped %llu lines\n",
                time.c_str(), time.c_str(), static_cast<unsigned>(firstDropped.millisecond),
                static_cast<unsigned long long>(boundBytes),
                static_cast<unsigned long long>(count));
  return text;
}

std::vector<std::string> DumpTexts(const char* label, const uint8_t* data, uint32_t length,
                                   bool truncate) {
  constexpr uint32_t kCutAt = 20;
  constexpr size_t kLineLimit = 75;
  const std::string blankStart(10, ' ');

  std::vector<std::string> texts;
  std::string text;
  if (label != nullptr) {
    char start[256];
    std::snprintf(start, sizeof start, "%-10s", label);
    text = start;
  } else {
    text = blankStart;
  }
  size_t count = text.size();

  if (data == nullptr || length == 0) {
    texts.push_back(text);
    return texts;
  }

  uint32_t n = length;
  bool cut = false;
  if (length > kCutAt && truncate) {
    n = kCutAt;
    cut = true;
  }
  static const char kHex[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < n; ++i) {
    const char byteText[3] = {kHex[data[i] >> 4], kHex[data[i] & 0x0F], ' '};
    text.append(byteText, 3);
    count += 3;
    // With a 10-character start, 22 bytes bring the count to 10 + 66 = 76 and end the text; a dump
    // cut to 20 bytes stops at 70.
    if (count > kLineLimit) {
      texts.push_back(text);
      text = blankStart;
      count = blankStart.size();
    }
  }
  if (cut) text += "...";
  // The count is 10 right after a split, so a dump of exactly 22 bytes also hands over a text of
  // blanks.
  if (count > 4) texts.push_back(text);
  return texts;
}

std::vector<std::string> DebuggerDumpPieces(const uint8_t* data, uint16_t length) {
  std::vector<std::string> pieces;
  pieces.emplace_back("USB32DLL: Buffer is :");
  std::string line;
  for (uint32_t i = 0; i < length; ++i) {
    if (i % 16 == 0) {
      // At byte 0 nothing is pending; 17 bytes give one piece of 16 and one of 1.
      if (!line.empty()) pieces.push_back(line);
      line = "\n";
    }
    char byteText[8];
    std::snprintf(byteText, sizeof byteText, " %02X ", data[i]);
    line += byteText;
  }
  if (!line.empty()) pieces.push_back(line);
  pieces.emplace_back("\n");
  return pieces;
}

}  // namespace qen::log
