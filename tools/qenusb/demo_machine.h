// The demo on the simulated machine (Linux build).
#pragma once

namespace qenusb {

// Sets up a simulated machine, runs the host's calls against the module at
// `modulePath`, prints the answers and the module's log. Returns the exit code.
int RunDemo(const char* modulePath);

}  // namespace qenusb
