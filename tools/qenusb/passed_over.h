// Why discovery passed a device over, read back from the module's log: the
// host sees only the printers, the log tells about every device the walk met.
#pragma once

#include <string>
#include <vector>

namespace qenusb {

struct PassedOver {
  std::string device;  // the device path, without its interface class
  std::string reason;
};

// One entry per device, in the order the log first gives a reason for it.
// Devices that became printers have no reason line and do not appear.
std::vector<PassedOver> PassedOverDevices(const std::string& logText);

}  // namespace qenusb
