// Reading the module's diagnostic log: its lines become events and its hex
// dumps records, with counts of the lines that are neither.
//
// The reader copes with what real logs look like: a last line cut in the
// middle, lines of several threads interleaved, messages that carry their own
// line feeds, and lines it does not know (counted, never fatal).
#pragma once

#include <istream>

#include "log_records.h"

namespace qenusb {

ParsedLog ParseLog(std::istream& in);

}  // namespace qenusb
