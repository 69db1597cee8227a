/*
 * Turns typed hex text into bytes and bytes back into text, two digits to a byte. What
 * HexBytesText writes, ParseHexBytes reads back as the same bytes.
 */
#include "hex_bytes.h"

#include <cstdio>

namespace qenusb {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Empty or all-blank text gives an empty vector, not nullopt, so a caller that needs at least one
// byte must check for that itself.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text) {
  std::vector<uint8_t> bytes;
  size_t at = 0;
  while (at < text.size()) {
    if (IsBlank(text[at])) {
      ++at;
      continue;
    }
    if (at + 1 >= text.size()) return std::nullopt;
    const int high = DigitValue(text[at]);
    const int low = DigitValue(text[at + 1]);
    // A blank inside a pair is no digit either: "A 5" is refused, and so is "0xA5" for its x.
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    at += 2;
  }
  return bytes;
}

std::string HexBytesText(const uint8_t* bytes, size_t size) {
  std::string text;
  text.reserve(size * 3);
  for (size_t i = 0; i < size; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += pair;
  }
  return text;
}

}  // namespace qenusb
