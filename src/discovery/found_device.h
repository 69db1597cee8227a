// One device interface met by discovery: read its symbolic name, open it
// through the filtered open, read and test its device ID, derive its serial
// number, model name and port name, and register a printer not yet known.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/devices.h"

namespace qen {

// The serial number discovery takes from a symbolic name: the instance part,
// at most 255 characters (empty for the "#Inst_" form).
std::string DiscoverySerialNumber(std::string_view symbName);

// The model name discovery takes from a device ID text: the "MODEL" value, at
// most 256 characters, blanks turned into '_'. None without a "MODEL" key or
// without a ';' after it.
std::optional<std::string> DiscoveryModelName(std::string_view deviceId);

// -1 when the interface detail could not be read or the device could not be
// opened, 0 otherwise (printer registered, known already, or not a printer).
int32_t ProcessFoundDevice(plat::DeviceInfoSet set, plat::DeviceInterface* iface);

}  // namespace qen
