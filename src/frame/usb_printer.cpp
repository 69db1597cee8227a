/*
 * Answers questions about one printer's identity from cached texts and asks the device through
 * ioFactory when a text is still empty. The getters build on each other: the port name needs the
 * model and the serial number, and the model comes out of the device ID. A getter that may ask the
 * device checks its cache under textLock_, releases the lock for the request, then locks again to
 * store. Two threads can therefore ask for the same text at once.
 */
#include "frame/usb_printer.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "channel/pipe_open.h"
#include "discovery/device_id.h"
#include "frame/command.h"
#include "frame/model_list.h"
#include "platform/kernel.h"

namespace qen {
namespace {

constexpr uint32_t kInputSize = 8;  // the requests use no input
constexpr uint32_t kReplySize = 4096;

}  // namespace

UsbDevice::UsbDevice(std::string id, std::string modelName, std::string serial,
                     std::string symbolicName)
    : deviceId(std::move(id)),
      model(std::move(modelName)),
      serialNumber(std::move(serial)),
      symbName(std::move(symbolicName)) {}

// The returned copy is made before the lock is released, so a caller never reads a text that
// SetSymbName is changing.
std::string UsbDevice::GetSymbName() const {
  MutexLock hold(textLock_.handle());
  return symbName;
}

void UsbDevice::SetSymbName(const std::string& name) {
  MutexLock hold(textLock_.handle());
  symbName = name;
}

// serialKnown_ tests the member serialNumber, which the base constructor has filled by then; the
// parameter serial has already been moved from. symbolicName is needed twice and so is not moved.
UsbPrinter::UsbPrinter(std::string symbolicName, std::string id, std::string serial,
                       std::string modelName)
    : UsbDevice(std::move(id), std::move(modelName), std::move(serial), symbolicName),
      ioFactory(symbolicName),
      serialKnown_(!serialNumber.empty()) {}

std::string UsbPrinter::DeviceIdString() {
  {
    MutexLock hold(textLock_.handle());
    if (!deviceId.empty()) return deviceId;
  }
  uint8_t in[kInputSize] = {};
  std::vector<uint8_t> reply(kReplySize);
  uint32_t returned = 0;
  if (ioFactory.ControlRequest(IOCTL_GET_DEVICE_ID, in, kInputSize, reply.data(), kReplySize,
                               &returned) != 0) {
    const std::string text = DeviceIdFromLengthField(reply.data(), reply.size(), returned);
    MutexLock hold(textLock_.handle());
    // Another thread may have stored its answer while the lock was free; the first one stays.
    // After a failed request the text remains empty and the next call asks again.
    if (deviceId.empty()) deviceId = text;
  }
  MutexLock hold(textLock_.handle());
  return deviceId;
}

uint32_t UsbPrinter::readPktSize() {
  std::string id;
  {
    MutexLock hold(textLock_.handle());
    id = deviceId;  // the cached text; not fetched here
  }
  return ReadPktSize(id, ReadPacketModelList());
}

std::string UsbPrinter::ModelName() {
  {
    MutexLock hold(textLock_.handle());
    if (!model.empty()) return model;
  }
  // DeviceIdString may send a device request, so it runs before the lock is taken.
  const std::optional<std::string> value = DeviceIdField(DeviceIdString(), kModelKey);
  MutexLock hold(textLock_.handle());
  if (model.empty() && value && !value->empty()) model = *value;
  return model;
}

std::string UsbPrinter::SerialNumber() {
  {
    MutexLock hold(textLock_.handle());
    if (!serialNumber.empty()) return serialNumber;
  }

  bool descriptorKnown = false;
  // An all-zero descriptor counts as not read yet.
  for (uint8_t b : deviceDescriptor) descriptorKnown = descriptorKnown || b != 0;
  if (!descriptorKnown) {
    uint8_t in[kInputSize] = {};
    std::vector<uint8_t> reply(kReplySize);
    uint32_t returned = 0;
    if (ioFactory.ControlRequest(IOCTL_GET_DEVICE_DESCRIPTOR, in, kInputSize, reply.data(),
                                 kReplySize, &returned) == 0) {
      // Not "no serial number": the number is unknown, and asked for again
      // at the next call.
      MutexLock hold(textLock_.handle());
      serialKnown_ = false;
      return serialNumber;
    }
    // Only what the device returned; a short reply leaves the rest zero.
    const size_t n = returned < sizeof deviceDescriptor ? returned : sizeof deviceDescriptor;
    std::memcpy(deviceDescriptor, reply.data(), n);
  }

  constexpr size_t kSerialIndexOffset = 16;
  // No serial index is a settled answer, so PortName may keep the name it builds. Later calls come
  // here again because the text is empty, but the descriptor already held spares them the request.
  if (deviceDescriptor[kSerialIndexOffset] == 0) {
    MutexLock hold(textLock_.handle());
    serialNumber.clear();
    serialKnown_ = true;
    return serialNumber;
  }

  uint8_t in[kInputSize] = {};
  std::vector<uint8_t> reply(kReplySize);
  uint32_t returned = 0;
  const bool answered = ioFactory.ControlRequest(IOCTL_GET_STRING_DESCRIPTOR, in, kInputSize,
                                                 reply.data(), kReplySize, &returned) != 0;
  const std::optional<std::string> serial =
      answered ? SerialFromStringDescriptor(reply.data(), reply.size(), returned) : std::nullopt;
  MutexLock hold(textLock_.handle());
  if (serial) serialNumber = *serial;
  // An answer without a usable serial number still counts as known and leaves the text as it was;
  // only a failed request makes it unknown.
  serialKnown_ = answered;
  return serialNumber;
}

std::string UsbPrinter::PortName() {
  {
    MutexLock hold(textLock_.handle());
    if (!portName.empty()) return portName;
  }
  // This call must come before the check below, because it brings serialKnown_ up to date.
  const std::string serial = SerialNumber();
  const std::string name = BuildPortName(ModelName(), serial);
  MutexLock hold(textLock_.handle());
  if (!serialKnown_) return name;  // not kept: the serial number may still change it
  if (portName.empty()) portName = name;
  return portName;
}

bool UsbPrinter::SerialNumberKnown() const {
  MutexLock hold(textLock_.handle());
  return serialKnown_;
}

std::string UsbPrinter::RegisteredPortName() {
  {
    MutexLock hold(textLock_.handle());
    if (!registeredName_.empty()) return registeredName_;
  }
  return PortName();
}

void UsbPrinter::SetRegisteredPortName(const std::string& name) {
  MutexLock hold(textLock_.handle());
  registeredName_ = name;
}

// The two copies change one after the other, so another thread may briefly find the new name here
// while the channel still has the old one.
void UsbPrinter::MoveToPath(const std::string& path) {
  SetSymbName(path);
  ioFactory.SetDeviceName(path);
}

uint32_t UsbPrinter::NumberedRequest(uint32_t code, uint32_t value) {
  char in[kInputSize] = {};
  // The value travels as decimal text in a zeroed buffer: 42 becomes two digit characters followed
  // by six zero bytes.
  std::snprintf(in, sizeof in, "%u", value);
  std::vector<uint8_t> reply(kReplySize);
  uint32_t returned = 0;
  return ioFactory.ControlRequest(code, in, kInputSize, reply.data(), kReplySize, &returned);
}

uint32_t UsbPrinter::NumberedRequestA(uint32_t value) {
  return NumberedRequest(IOCTL_NUMBERED_REQUEST_A, value);
}

uint32_t UsbPrinter::NumberedRequestB(uint32_t value) {
  return NumberedRequest(IOCTL_NUMBERED_REQUEST_B, value);
}

std::string UsbPrinter::GetHostPortName() const {
  MutexLock hold(textLock_.handle());
  return hostPortName;
}

void UsbPrinter::SetHostPortName(const std::string& name) {
  MutexLock hold(textLock_.handle());
  hostPortName = name;
}

}  // namespace qen
