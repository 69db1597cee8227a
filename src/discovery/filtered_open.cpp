#include "discovery/filtered_open.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "discovery/device_path.h"
#include "frame/log.h"
#include "platform/files.h"
#include "platform/registry.h"

namespace qen {
namespace {

// The largest value ReadUpperText is asked for.
constexpr uint32_t kMaxUpperText = 512;

// Reads a text value of at most `capacity` bytes (at most kMaxUpperText); only
// the text up to its first zero byte counts, turned to upper case. False when
// the value cannot be read (absent, or larger than the capacity). The value is
// read into the frame, so a short text costs no allocation.
bool ReadUpperText(plat::RegKey key, const char* name, uint32_t capacity, std::string* text) {
  char buffer[kMaxUpperText];
  capacity = std::min(capacity, kMaxUpperText);
  uint32_t type = 0;
  uint32_t size = capacity;
  if (plat::RegistryQueryValue(key, name, &type, buffer, &size) != 0) return false;
  const size_t filled = std::min<size_t>(size, capacity);
  const char* end = std::find(buffer, buffer + filled, '\0');
  text->assign(buffer, static_cast<size_t>(end - buffer));
  std::transform(text->begin(), text->end(), text->begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return true;
}

class RegKeyHolder {
 public:
  RegKeyHolder() = default;
  ~RegKeyHolder() {
    if (key_ != nullptr) plat::RegistryClose(key_);
  }
  RegKeyHolder(const RegKeyHolder&) = delete;
  RegKeyHolder& operator=(const RegKeyHolder&) = delete;
  bool Open(plat::RegKey parent, const char* subKey) {
    return plat::RegistryOpen(parent, subKey, plat::kKeyRead, &key_) == 0;
  }
  plat::RegKey get() const { return key_; }

 private:
  plat::RegKey key_ = nullptr;
};

enum class Kind { Other, Scanner, Storage, FaxModem };

Kind InstanceService(const DevicePathInfo& info) {
  if (info.instance.empty()) return Kind::Other;
  RegKeyHolder control;
  if (!control.Open(plat::kHklm,
                    InstanceControlKeyName(info.vid, info.pid, info.instance).c_str())) {
    return Kind::Other;
  }
  std::string service;
  if (!ReadUpperText(control.get(), "ActiveService", 256, &service)) return Kind::Other;
  if (service.find("USBSCAN") != std::string::npos) return Kind::Scanner;
  if (service.find("USBSTOR") != std::string::npos) return Kind::Storage;
  return Kind::Other;
}

// Every instance of the vendor and product numbers counts, not only the one
// being opened.
bool AnyInstanceIsFaxModem(const DevicePathInfo& info) {
  RegKeyHolder device;
  if (!device.Open(plat::kHklm, DeviceKeyName(info.vid, info.pid).c_str())) return false;
  for (uint32_t index = 0;; ++index) {
    char name[261];
    uint32_t nameLength = sizeof name;
    if (plat::RegistryEnumSubkey(device.get(), index, name, &nameLength) != 0) return false;
    RegKeyHolder instance;
    if (!instance.Open(device.get(), name)) continue;
    std::string text;
    if (ReadUpperText(instance.get(), "LowerFilters", 512, &text) &&
        text.find("WINACUSB") != std::string::npos) {
      return true;
    }
    if (ReadUpperText(instance.get(), "Service", 512, &text) &&
        text.find("MODEM") != std::string::npos) {
      return true;
    }
  }
}

}  // namespace

plat::Handle myCreateFile(const char* path, uint32_t access, uint32_t shareMode, void* security,
                          uint32_t disposition, uint32_t flags, plat::Handle templateFile) {
  QEN_LOG("myCreateFile(%s)\n", path);

  const DevicePathInfo info = ParseDevicePath(path);
  if (info.outcome != DevicePathInfo::Outcome::Ok) {
    const char* message = RefusalMessage(info.outcome);
    if (message != nullptr && log::On()) log::LogMessage(log::kTrace, message, nullptr);
    return plat::kInvalidHandle;
  }

  switch (InstanceService(info)) {
    case Kind::Scanner:
      QEN_LOG("myCreateFile(): this is a USBSCAN device, don't open it\n");
      return plat::kInvalidHandle;
    case Kind::Storage:
      QEN_LOG("myCreateFile(): this is a USBSTOR device, don't open it\n");
      return plat::kInvalidHandle;
    default:
      break;
  }
  if (AnyInstanceIsFaxModem(info)) {
    QEN_LOG("This is a USB Fax Modem, so skip it completely\n");
    return plat::kInvalidHandle;
  }

  QEN_LOG("Calling CreateFile() to open the file\n");
  return plat::OpenPath(path, access, shareMode, security, disposition, flags, templateFile);
}

}  // namespace qen
