/*
 * Opens a printer by name through the filtered open, sends it one device ID request and lets
 * StoreDeviceIdReply fill the caller's buffer. No status is returned, so a caller must preset the
 * buffer to recognise a failure, as CustomPortName does with zeros.
 */
#include "discovery/device_id_request.h"

#include <cstring>
#include <string>
#include <vector>

#include "discovery/device_id.h"
#include "discovery/filtered_open.h"
#include "frame/log.h"
#include "frame/usb_printer.h"
#include "platform/devices.h"
#include "platform/files.h"
#include "platform/kernel.h"

namespace qen {

void GetDeviceIdString(const char* ctlPipeName, char* buffer, uint32_t* length) {
  constexpr size_t kMaxName = 255;  // the name's path buffer holds 256 bytes
  constexpr uint32_t kInputSize = 8;

  // Looking one character past the limit tells a name of exactly 255 from a longer one. A longer
  // name is not opened and takes the failure path below, where the log shows its first 256
  // characters.
  const size_t nameLength = strnlen(ctlPipeName, kMaxName + 1);
  plat::Handle device = plat::kInvalidHandle;
  if (nameLength <= kMaxName) {
    const std::string name(ctlPipeName, nameLength);
    device = myCreateFile(name.c_str(), plat::kGenericRead | plat::kGenericWrite,
                          plat::kFileShareRead | plat::kFileShareWrite, nullptr,
                          plat::kOpenExisting, 0, nullptr);
  }
  if (device == plat::kInvalidHandle) {
    if (log::On()) {
      const log::Stamp stamp = log::Now();
      const std::string line = log::Format(
          "%s.%u GetDeviceIdString(): got an INVALID_HANDLE_VALUE, returning API_FAIL for "
          "ctlPipeName:%s \n",
          stamp.text, stamp.millis, std::string(ctlPipeName, nameLength).c_str());
      log::LogLineAndDebug(line);
    }
    return;
  }

  uint8_t in[kInputSize] = {};
  std::vector<uint8_t> reply(kDeviceIdReplySize);
  uint32_t returned = 0;
  if (plat::DeviceControl(device, IOCTL_GET_DEVICE_ID, in, kInputSize, reply.data(),
                          static_cast<uint32_t>(reply.size()), &returned)) {
    StoreDeviceIdReply(reply.data(), reply.size(), returned, buffer, length);
  }
  // Reached whether or not the request succeeded, so the handle is closed either way.
  plat::CloseObject(device);
}

}  // namespace qen
