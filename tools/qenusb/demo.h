// The demo on a simulated machine (Linux build): the host's whole round on the
// demo fleet, then the module's own log explained.
#pragma once

#include <ostream>
#include <string>

#include "machine_file.h"

namespace qenusb {

// The machine must be set up (ApplyMachine) and no module loaded. Loads the
// module at `modulePath`, lists the printers, queries one, sends a print
// packet to a busy one, queries a silent one, watches for an unsolicited
// packet, prints a small raw job, shuts down, unloads and summarises the log.
// Returns the exit code.
int RunDemo(const std::string& modulePath, const MachineDescription& machine,
            const std::string& machineName, std::ostream& out, std::ostream& err);

}  // namespace qenusb
