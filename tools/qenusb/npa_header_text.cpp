#include "npa_header_text.h"

#include <cstdio>
#include <sstream>

namespace qenusb {
namespace {

std::string Hex(uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", b);
  return text;
}

}  // namespace

std::string FlagNames(uint8_t flags) {
  std::string names;
  auto add = [&names](const char* name) {
    if (!names.empty()) names += ' ';
    names += name;
  };
  if (flags & 0x80) add("error");
  // The module's busy test is flags & 0x92; beside the error bit that leaves
  // 0x10 and 0x02 as the busy bits.
  if (flags & 0x12) add("busy");
  if (flags & 0x20) add("continue");
  return names.empty() ? "-" : names;
}

std::string NpaHeaderText(const uint8_t* packet, size_t size) {
  std::ostringstream text;
  if (size >= 3) text << "  length " << ((size_t{packet[1]} << 8) | packet[2]);
  if (size >= 4) text << "  flags " << Hex(packet[3]) << " (" << FlagNames(packet[3]) << ")";
  if (size >= 5) text << "  command " << Hex(packet[4]);
  if (size >= 6) text << "  sub-command " << Hex(packet[5]);
  return text.str();
}

}  // namespace qenusb
