// Bytes written as hex digits, as a person types them on a command line or in
// a machine file, and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qenusb {

// Pairs of hex digits; blanks may stand between the bytes ("A5 00 03",
// "A50003"). None when anything else is there or a digit is left over.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text);

// "A5 00 03".
std::string HexBytesText(const uint8_t* bytes, size_t size);
inline std::string HexBytesText(const std::vector<uint8_t>& bytes) {
  return HexBytesText(bytes.data(), bytes.size());
}

}  // namespace qenusb
