#include "discovery/device_path.h"

#include <algorithm>

#include "discovery/device_id.h"

namespace qen {
namespace {

// Distance from the start of "VID" or "PID" to the number: the marker and its
// separator.
constexpr size_t kNumberOffset = 4;
constexpr int kMaxDigits = 4;

bool IsScanSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads the number that follows `marker` in `text`. True with *number 0 when
// the marker is absent; false when it is present but no digit can be read.
bool ReadMarkedNumber(std::string_view text, std::string_view marker, uint16_t* number) {
  *number = 0;
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) return true;
  size_t pos = at + kNumberOffset;
  while (pos < text.size() && IsScanSpace(text[pos])) ++pos;
  unsigned value = 0;
  int digits = 0;
  while (digits < kMaxDigits && pos < text.size()) {
    const int digit = HexValue(text[pos]);
    if (digit < 0) break;
    value = value * 16 + static_cast<unsigned>(digit);
    ++digits;
    ++pos;
  }
  if (digits == 0) return false;
  *number = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

DevicePathInfo ParseDevicePath(std::string_view path) {
  DevicePathInfo info;
  std::string upper(path.substr(0, kDevicePathExamined));
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!ReadMarkedNumber(upper, "VID", &info.vid)) {
    info.outcome = DevicePathInfo::Outcome::NoVid;
    return info;
  }
  if (!ReadMarkedNumber(upper, "PID", &info.pid)) {
    info.outcome = DevicePathInfo::Outcome::NoPid;
    return info;
  }
  info.instance = std::string(InstancePart(path));
  return info;
}

const char* RefusalMessage(DevicePathInfo::Outcome outcome) {
  switch (outcome) {
    case DevicePathInfo::Outcome::Ok:
      return nullptr;
    case DevicePathInfo::Outcome::NoVid:
      return "Cannot get VID\n";
    case DevicePathInfo::Outcome::NoPid:
      return "Cannot get PID\n";
  }
  return nullptr;
}

namespace {

constexpr char kControlSuffix[] = "\\Control";

constexpr char kDeviceKeyPrefix[] = "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_";

// Four upper-case hex digits, as "%04X" writes them.
char* PutHex4(char* at, uint16_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int shift = 12; shift >= 0; shift -= 4) *at++ = kDigits[(value >> shift) & 0xF];
  return at;
}

// The device key's name ("...\\Vid_%04X&Pid_%04X") into `name`; returns its
// length. Made on every filtered open, so without a formatter.
size_t FormatDeviceKeyName(char (&name)[64], uint16_t vid, uint16_t pid) {
  static_assert(sizeof kDeviceKeyPrefix - 1 + 4 + 5 + 4 < sizeof name, "name too small");
  char* at = std::copy(kDeviceKeyPrefix, kDeviceKeyPrefix + sizeof kDeviceKeyPrefix - 1, name);
  at = PutHex4(at, vid);
  for (char c : {'&', 'P', 'i', 'd', '_'}) *at++ = c;
  at = PutHex4(at, pid);
  *at = '\0';
  return static_cast<size_t>(at - name);
}

}  // namespace

std::string DeviceKeyName(uint16_t vid, uint16_t pid) {
  char name[64];
  return std::string(name, FormatDeviceKeyName(name, vid, pid));
}

// Built in one allocation: these names are made on every filtered open.
std::string InstanceControlKeyName(uint16_t vid, uint16_t pid, std::string_view instance) {
  char device[64];
  const size_t deviceLength = FormatDeviceKeyName(device, vid, pid);
  std::string name;
  name.reserve(deviceLength + 1 + instance.size() + sizeof kControlSuffix - 1);
  name.append(device, deviceLength);
  name.push_back('\\');
  name.append(instance);
  name.append(kControlSuffix);
  return name;
}

}  // namespace qen
