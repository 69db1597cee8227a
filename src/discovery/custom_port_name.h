// The custom port name of a system port name such as USB001: the port name
// under which discovery registered the printer on that port.
#pragma once

#include <string>

namespace qen {

// Maps the system port name to the printer's symbolic name through the
// interface registry, reads the printer's device ID and builds the port name
// with discovery's own bounds. For a symbolic name without a serial number the
// serial number comes from the USB descriptors, as the printer object takes
// it; empty while they cannot be read. A further printer whose identity gives
// the same name as a registered one is mapped to the name registration gave
// it. Empty when the port has no linked printer interface.
std::string CustomPortName(const char* sysPortName);

}  // namespace qen
