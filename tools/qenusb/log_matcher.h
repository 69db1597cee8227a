// Matching a message of the log against the decoder's line patterns: each
// format is compiled once into literal pieces and conversions, and a message
// matches a format when the whole of it could be what printf wrote for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "log_patterns.h"
#include "log_records.h"

namespace qenusb {

// What a match took from the message.
struct MatchState {
  std::vector<std::string> args;  // the fields, in the order of the format
  LogTime stamp;                  // the caller's time stamp, when the format has one
};

// The first pattern that the whole text matches, or null; the caller trims it.
const LinePattern* MatchLine(std::string_view text, MatchState& m);

}  // namespace qenusb
