#include "discovery/symbolic_name.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/log.h"
#include "platform/registry.h"

namespace qen {
namespace {

constexpr uint32_t kSubkeyNameSize = 256;
constexpr uint32_t kBaseNameSize = 256;
constexpr int32_t kNoMoreItems = 259;
// A key deleted while it is walked fails at every index; the walk gives up
// after this many failures in a row instead of asking for ever.
constexpr uint32_t kMaxFailuresInARow = 256;

// Closes the key when the scope ends.
class OpenKey {
 public:
  OpenKey(plat::RegKey parent, const char* path) {
    if (plat::RegistryOpen(parent, path, plat::kKeyRead, &key_) != 0) key_ = nullptr;
  }
  ~OpenKey() {
    if (key_ != nullptr) plat::RegistryClose(key_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  explicit operator bool() const { return key_ != nullptr; }
  plat::RegKey get() const { return key_; }

 private:
  plat::RegKey key_ = nullptr;
};

bool ReadDword(plat::RegKey key, const char* name, uint32_t* value) {
  uint32_t type = 0;
  uint32_t size = sizeof *value;
  return plat::RegistryQueryValue(key, name, &type, value, &size) == 0 && size == sizeof *value;
}

bool ValueExists(plat::RegKey key, const char* name) {
  uint32_t type = 0;
  uint32_t size = 0;
  const int32_t rc = plat::RegistryQueryValue(key, name, &type, nullptr, &size);
  return rc == 0 || rc == 234;
}

// "Base Name" names a USB port when its first three characters are "usb" in
// any case. The value need not end with a zero.
bool BaseNameIsUsb(plat::RegKey key) {
  char text[kBaseNameSize] = {};
  uint32_t type = 0;
  uint32_t size = sizeof text;
  if (plat::RegistryQueryValue(key, "Base Name", &type, text, &size) != 0) return false;
  if (size < 3) return false;
  for (int i = 0; i < 3; ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != "usb"[i]) return false;
  }
  return true;
}

// The symbolic link with its zero, when it fits the caller's buffer.
bool ReadSymbolicLink(plat::RegKey key, char* out) {
  char text[kSymbolicNameSize] = {};
  uint32_t type = 0;
  uint32_t size = sizeof text;
  if (plat::RegistryQueryValue(key, "SymbolicLink", &type, text, &size) != 0) return false;
  const size_t length = strnlen(text, size);
  if (length >= kSymbolicNameSize) return false;  // no room for the zero
  std::memcpy(out, text, length);
  out[length] = '\0';
  return true;
}

// A stamped line to the log at class 1 and to the debugger output.
#define QEN_LOG_AND_DEBUG(format, ...)                                                  \
  do {                                                                                  \
    if (log::On()) {                                                                    \
      const log::Stamp qenStamp_ = log::Now();                                          \
      log::LogLineAndDebug(log::Format(format, qenStamp_.text, qenStamp_.millis, __VA_ARGS__)); \
    }                                                                                   \
  } while (0)

// The number after the first three characters: leading blanks and a sign
// allowed, read up to the first non-digit; no digits give 0.
int32_t PortNumberOf(const char* sysPortName) {
  if (strnlen(sysPortName, 3) < 3) return 0;
  return static_cast<int32_t>(std::strtol(sysPortName + 3, nullptr, 10));
}

}  // namespace

uint32_t GetSymbolicNameFromRegistry(const char* sysPortName, char* symbolicName) {
  const int32_t portNumber = PortNumberOf(sysPortName);
  QEN_LOG_AND_DEBUG("\n%s.%u GetSymbolicNameFromRegistry(): called with sysPortName:%s  \n",
                    sysPortName);

  OpenKey classKey(plat::kHklm, kPrintingClassKey);
  if (classKey) {
    uint32_t failuresInARow = 0;
    for (uint32_t index = 0; failuresInARow < kMaxFailuresInARow; ++index) {
      char name[kSubkeyNameSize];
      uint32_t nameLength = sizeof name;
      const int32_t rc = plat::RegistryEnumSubkey(classKey.get(), index, name, &nameLength);
      if (rc == kNoMoreItems) break;
      if (rc != 0) {
        ++failuresInARow;
        continue;
      }
      failuresInARow = 0;

      OpenKey iface(classKey.get(), name);
      if (!iface) continue;
      OpenKey parameters(iface.get(), "#\\Device Parameters");
      if (!parameters) continue;
      if (!ValueExists(parameters.get(), "VID&PID") && !BaseNameIsUsb(parameters.get())) continue;
      uint32_t number = 0;
      if (!ReadDword(parameters.get(), "Port Number", &number)) continue;
      if (number != static_cast<uint32_t>(portNumber)) continue;
      QEN_LOG_AND_DEBUG("%s.%u GetSymbolicNameFromRegistry(): portNumber:%d matched \n",
                    portNumber);

      OpenKey control(iface.get(), "#\\Control");
      uint32_t linked = 0;
      if (!control || !ReadDword(control.get(), "Linked", &linked) || linked != 1) continue;
      QEN_LOG_AND_DEBUG("%s.%u GetSymbolicNameFromRegistry(): portNumber:%d Linked == 1 \n",
                    portNumber);

      OpenKey hash(iface.get(), "#");
      if (!hash || !ReadSymbolicLink(hash.get(), symbolicName)) continue;
      QEN_LOG_AND_DEBUG(
          "%s.%u GetSymbolicNameFromRegistry(): portNumber:%d Linked == 1 and symbolicName:%s \n",
          portNumber, symbolicName);
      return 1;
    }
  }
  QEN_LOG_AND_DEBUG("%s.%u GetSymbolicNameFromRegistry(): sysPortName:%s returning API_FAIL \n",
                    sysPortName);
  return 0;
}

}  // namespace qen
