// The command line of qenusb: its commands and options (CLI11), and running
// the one given.
#pragma once

#include <ostream>

namespace qenusb {

// Returns the exit code (exit_codes.h). Results and help go to `out`; errors
// go to `err` as "qenusb: message" (bad usage with the usage after it).
int RunQenusb(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace qenusb
