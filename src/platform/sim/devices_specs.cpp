// What a simulated device is before it is plugged in: the specs of a printer
// and of the other USB devices, and the raw replies and descriptors it gives.
#include <algorithm>

#include "platform/sim/devices_internal.h"

namespace sim::detail {

std::vector<uint8_t> BuiltDescriptor(const UsbDeviceSpec& spec) {
  // Index 0 in a USB device descriptor means there is no serial string, so an empty serial must
  // not announce kSerialIndex.
  const uint8_t serialIndex = spec.serial.empty() ? 0 : kSerialIndex;
  // The first byte is the descriptor's total length and must match the 18 bytes listed. Two-byte
  // fields go low byte first: a vid of 0x1234 is stored as 34 12.
  return {18,
          1,                                   // device descriptor
          0x00, 0x02,                          // USB 2.0
          0, 0, 0,                             // class in the interfaces
          64,                                  // control endpoint packet size
          static_cast<uint8_t>(spec.vid), static_cast<uint8_t>(spec.vid >> 8),
          static_cast<uint8_t>(spec.pid), static_cast<uint8_t>(spec.pid >> 8),
          0x00, 0x01,                          // device release 1.00
          0, 0,                                // no manufacturer or product string
          serialIndex,
          1};                                  // one configuration
}

}  // namespace sim::detail

namespace sim {

using namespace detail;

UsbDeviceSpec PrinterSpec(uint16_t vid, uint16_t pid, const std::string& serial,
                          const std::string& deviceId) {
  UsbDeviceSpec spec;
  spec.vid = vid;
  spec.pid = pid;
  spec.serial = serial;
  // Both class bits are set, unlike the specs from OtherDevice, which carry the general USB class
  // alone.
  spec.classes = kUsbDevicesClass | kPrintingClass;
  spec.activeService = "usbprint";
  spec.service = "usbprint";
  spec.deviceId = deviceId;
  return spec;
}

namespace {
// Shared base of the storage, scanner and fax modem specs; the same service name fills both the
// configured and the active service.
UsbDeviceSpec OtherDevice(uint16_t vid, uint16_t pid, const std::string& serial,
                          const std::string& service) {
  UsbDeviceSpec spec;
  spec.vid = vid;
  spec.pid = pid;
  spec.serial = serial;
  spec.classes = kUsbDevicesClass;
  spec.activeService = service;
  spec.service = service;
  return spec;
}
}  // namespace

UsbDeviceSpec StorageSpec(uint16_t vid, uint16_t pid, const std::string& serial) {
  return OtherDevice(vid, pid, serial, "USBSTOR");
}

UsbDeviceSpec ScannerSpec(uint16_t vid, uint16_t pid, const std::string& serial) {
  return OtherDevice(vid, pid, serial, "usbscan");
}

// The marker picks where the modem shows itself: in the service name, or in a lower filter above
// which the service is the plain serial "usbser".
UsbDeviceSpec FaxModemSpec(uint16_t vid, uint16_t pid, const std::string& serial,
                           FaxMarker marker) {
  if (marker == FaxMarker::Service) return OtherDevice(vid, pid, serial, "usbmodem");
  UsbDeviceSpec spec = OtherDevice(vid, pid, serial, "usbser");
  spec.lowerFilters = std::vector<std::string>{"winacusb"};
  return spec;
}

// Puts a two-byte length, high byte first, before the text. The computed length counts itself, so
// "ABC" gives 00 05 41 42 43. A given lengthField changes just the announced value, while the
// reply keeps its real size, which lets a test send a mismatched length. Without it, the text must
// stay within 65533 bytes to fit the field.
std::vector<uint8_t> DeviceIdReply(const std::string& text, std::optional<uint16_t> lengthField) {
  const uint16_t length = lengthField ? *lengthField : static_cast<uint16_t>(text.size() + 2);
  std::vector<uint8_t> reply(2 + text.size());
  reply[0] = static_cast<uint8_t>(length >> 8);
  reply[1] = static_cast<uint8_t>(length);
  std::copy(text.begin(), text.end(), reply.begin() + 2);
  return reply;
}

// Widens each char to a two-byte unit with a zero high byte, low byte first, so the text should be
// ASCII: "AB" gives 06 03 41 00 42 00. The computed length fits its one byte up to 126 characters;
// a given length replaces that byte and leaves the data as it is.
std::vector<uint8_t> StringDescriptor(const std::string& text, std::optional<uint8_t> length) {
  std::vector<uint8_t> d{length ? *length : static_cast<uint8_t>(2 + 2 * text.size()), 3};
  for (char c : text) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

}  // namespace sim
