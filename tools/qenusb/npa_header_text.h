// An NPA packet's header in words, for a person reading the tool's output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qenusb {

std::string FlagNames(uint8_t flags);  // "error busy continue", or "-"
// The header fields a packet has, each with two blanks before it:
// "  length 3  flags 0x00 (-)  command 0xE0  sub-command 0x12".
std::string NpaHeaderText(const uint8_t* packet, size_t size);

}  // namespace qenusb
