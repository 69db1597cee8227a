// Feeds arbitrary bytes to the device ID and path parsers: as a control
// request's reply (with an arbitrary reported count), as a device ID text and
// as a symbolic name. Nothing may read or write out of bounds (the sanitizers
// watch that) and every result must respect its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "discovery/device_id.h"
#include "discovery/device_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t reported = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8);
  const uint32_t capacity = data[2];
  const uint8_t* body = data + 3;
  const size_t bodySize = size - 3;

  // Replies: the reported count may exceed what the device returned.
  std::vector<uint8_t> reply(body, body + bodySize);
  char stored[256];
  uint32_t length = capacity;
  qen::StoreDeviceIdReply(reply.data(), reply.size(), reported, stored, &length);
  if (capacity > 0 && length > capacity) std::abort();
  if (qen::DeviceIdFromReply(reply.data(), reply.size(), reported).size() > 1023) std::abort();
  if (qen::DeviceIdFromLengthField(reply.data(), reply.size(), reported).size() + 2 >
      std::max<size_t>(reply.size(), 2)) {
    std::abort();
  }
  if (auto serial = qen::SerialFromStringDescriptor(reply.data(), reply.size(), reported)) {
    if (serial->size() * 2 + 2 > reply.size()) std::abort();
  }

  // Texts.
  const std::string text(reinterpret_cast<const char*>(body), bodySize);
  qen::DeviceIdField(text, qen::kModelKey);
  qen::IsAcceptedDeviceId(text);
  qen::DeviceClassFlags(text);
  qen::BuildPortName(text, text);
  const std::string zeroEnded = text.c_str();
  char value[128];
  uint32_t valueLength = capacity < sizeof value ? capacity : sizeof value;
  const uint32_t valueCapacity = valueLength;
  if (qen::ExtractFromDeviceIdString(zeroEnded.c_str(), "MODEL", value, &valueLength) == 0 &&
      valueCapacity > 0 && std::strlen(value) >= valueCapacity) {
    std::abort();
  }
  char serial[24];
  uint32_t serialLength = sizeof serial;
  qen::ExtractSerialNumber(zeroEnded.c_str(), serial, &serialLength);
  if (serialLength >= sizeof serial) std::abort();

  const qen::DevicePathInfo info = qen::ParseDevicePath(text);
  // The instance is a piece of the path that holds no '#'.
  if (info.instance.find('#') != std::string::npos ||
      text.find(info.instance) == std::string::npos) {
    std::abort();
  }
  return 0;
}
