#include "discovery/custom_port_name.h"

#include <optional>

#include "discovery/device_id.h"
#include "discovery/device_id_request.h"
#include "discovery/found_device.h"
#include "discovery/known_printer.h"
#include "discovery/symbolic_name.h"
#include "frame/usb_printer.h"

namespace qen {
namespace {

constexpr uint32_t kDeviceIdBufferSize = 1024;

}  // namespace

std::string CustomPortName(const char* sysPortName) {
  char symbolicName[kSymbolicNameSize] = {};
  if (GetSymbolicNameFromRegistry(sysPortName, symbolicName) == 0) return std::string();

  char deviceId[kDeviceIdBufferSize] = {};
  uint32_t length = sizeof deviceId;
  GetDeviceIdString(symbolicName, deviceId, &length);

  // Discovery's bounds, so that the name is the one discovery registered.
  const std::string model = DiscoveryModelName(deviceId).value_or(std::string());
  const std::string serial = DiscoverySerialNumber(symbolicName);
  std::string name = BuildPortName(model, serial);
  if (serial.empty() && deviceId[0] != '\0') {
    // No serial number in the symbolic name: discovery registered the printer
    // under the name its printer object derives, whose serial number comes
    // from the USB descriptors. A printer object built as discovery builds it
    // gives that same name, or, while the descriptors cannot be read, none
    // (as discovery then registers none).
    UsbPrinter probe(symbolicName, deviceId, std::string(), model);
    name = probe.PortName();
    if (!probe.SerialNumberKnown()) return std::string();
  }
  // A further printer of the same name is registered under a name of its own.
  UsbPrinter* atDevice = RegisteredAtDevice(name, symbolicName);
  return atDevice != nullptr ? atDevice->RegisteredPortName() : name;
}

}  // namespace qen
