// The command line of qenusb: its commands and options (CLI11), and running
// the one given.
#pragma once

#include <ostream>

namespace qenusb {

// Exit code: 0 done, 1 the module said no, 2 bad usage (the usage is printed
// to `err`). Help goes to `out`.
int RunQenusb(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace qenusb
