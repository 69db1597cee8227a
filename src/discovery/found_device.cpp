#include "discovery/found_device.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "discovery/add_printer.h"
#include "discovery/device_id.h"
#include "discovery/filtered_open.h"
#include "discovery/known_printer.h"
#include "frame/log.h"
#include "frame/printer_registry.h"
#include "frame/usb_printer.h"
#include "platform/files.h"
#include "platform/kernel.h"

namespace qen {
namespace {

constexpr uint32_t kAccessReadWrite = plat::kGenericRead | plat::kGenericWrite;
constexpr uint32_t kShareReadWrite = plat::kFileShareRead | plat::kFileShareWrite;
constexpr uint32_t kDeviceIdInputSize = 8;
// A detail record larger than this is not a device path the module can use.
constexpr uint32_t kMaxDetailSize = 64 * 1024;

plat::Handle OpenDevice(const std::string& symbName) {
  return myCreateFile(symbName.c_str(), kAccessReadWrite, kShareReadWrite, nullptr,
                      plat::kOpenExisting, 0, nullptr);
}

// The interface's device path, or false (the last error says why). The first
// request only reports the size the record needs.
bool ReadSymbolicName(plat::DeviceInfoSet set, plat::DeviceInterface* iface, std::string* out) {
  uint32_t required = 0;
  plat::GetDeviceInterfaceDetail(set, iface, nullptr, 0, &required);
  if (required > kMaxDetailSize) {
    plat::SetLastErrorCode(plat::err::kInvalidParameter);
    return false;
  }
  // Room for the size field at least, so that the second request is the one
  // that tells what went wrong.
  std::vector<uint8_t> detail(std::max<uint32_t>(required, sizeof(uint32_t) + 1));
  const uint32_t sizeField = plat::kDeviceDetailSizeField;
  std::memcpy(detail.data(), &sizeField, sizeof sizeField);
  if (!plat::GetDeviceInterfaceDetail(set, iface, detail.data(),
                                      static_cast<uint32_t>(detail.size()), nullptr)) {
    return false;
  }
  const char* path = plat::DeviceDetailPath(detail.data());
  const size_t offset = static_cast<size_t>(path - reinterpret_cast<const char*>(detail.data()));
  if (offset >= detail.size()) return false;
  *out = std::string(path, strnlen(path, detail.size() - offset));
  return true;
}

// The device ID text as discovery keeps it; empty when it cannot be read.
std::string ReadDeviceId(const std::string& symbName) {
  const plat::Handle device = OpenDevice(symbName);
  if (device == plat::kInvalidHandle) return std::string();
  uint8_t in[kDeviceIdInputSize] = {};
  std::vector<uint8_t> reply(kDeviceIdReplySize);
  uint32_t returned = 0;
  std::string text;
  if (plat::DeviceControl(device, IOCTL_GET_DEVICE_ID, in, kDeviceIdInputSize, reply.data(),
                          static_cast<uint32_t>(reply.size()), &returned)) {
    text = DeviceIdFromReply(reply.data(), reply.size(), returned);
  }
  plat::CloseObject(device);
  return text;
}

}  // namespace

std::string DiscoverySerialNumber(std::string_view symbName) {
  return std::string(InstancePart(symbName).substr(0, kDiscoverySerialMax));
}

std::optional<std::string> DiscoveryModelName(std::string_view deviceId) {
  std::optional<std::string> model = DeviceIdField(deviceId, kModelKey);
  if (!model) return model;
  if (model->size() > kDiscoveryModelMax) model->resize(kDiscoveryModelMax);
  for (char& c : *model) {
    if (c == ' ') c = '_';
  }
  return model;
}

int32_t ProcessFoundDevice(plat::DeviceInfoSet set, plat::DeviceInterface* iface) {
  log::LogSingleLine("ProcessFoundDevice(): Enter");

  std::string symbName;
  if (!ReadSymbolicName(set, iface, &symbName)) {
    log::LogSingleLinef(
        "ProcessFoundDevice(): SetupDiGetInterfaceDeviceDetail fail, error:%d, rc=INVALID "
        "HANDLE VALUE",
        static_cast<int>(plat::LastError()));
    return -1;
  }

  const plat::Handle probe = OpenDevice(symbName);
  if (probe == plat::kInvalidHandle) {
    log::LogSingleLinef(
        "ProcessFoundDevice(): myCreateFile() failed error:%d, rc=INVALID HANDLE VALUE, "
        "symbName:%s",
        static_cast<int>(plat::LastError()), symbName.c_str());
    return -1;
  }
  plat::CloseObject(probe);

  const std::string deviceId = ReadDeviceId(symbName);
  if (!IsAcceptedDeviceId(deviceId)) {
    log::LogSingleLinef("ProcessFoundDevice(): unknown prt w/ deviceID:%s", deviceId.c_str());
    return 0;
  }

  const std::string serial = DiscoverySerialNumber(symbName);
  const std::optional<std::string> model = DiscoveryModelName(deviceId);
  if (!model) {
    log::LogSingleLinef("ExtractFromDeviceIdString(): could not find %s in DeviceIdStr:%s",
                        kModelKey, deviceId.c_str());
    return 0;
  }
  log::LogSingleLinef("ProcessFoundDevice(): ModelName:%s, szSerialNumber:%s", model->c_str(),
                      serial.c_str());

  const std::string portName = BuildPortName(*model, serial);
  log::LogSingleLinef("ProcessFoundDevice(): szPortName:%s", portName.c_str());
  // Known already at this device (either of its interface paths): nothing
  // changes. A known name at another device may be the printer plugged in
  // again under a new path, or another printer of the same name: AddPrinter
  // tells them apart.
  if (RegisteredAtDevice(portName, symbName) != nullptr) return 0;

  AddPrinter(std::make_unique<UsbPrinter>(symbName, deviceId, serial, *model));
  return 0;
}

}  // namespace qen
