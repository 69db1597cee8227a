// The path parsing of the filtered open: vendor and product numbers, the
// instance part, and the names of the operating system's USB enumeration keys
// that the filter reads. Pure: no platform call, no state.
//
// Choices where the path does not have the usual form
// \\?\usb#vid_vvvv&pid_pppp#instance#{guid}[\pipe]:
// - Only the first 260 characters are searched for "VID" and "PID" (after
//   turning them to upper case); a number that would start at or beyond the
//   260th character is not read, which counts as no digit.
// - The numbers are read like "%4x" of the C library's scanner as far as a
//   vendor or product number can go: leading white space is skipped, then up to
//   four hexadecimal digits are read. A sign or a "0X" prefix is not taken: a
//   sign reads no digit, and "0X12" reads the single digit 0. Four digits at
//   most always fit the 16-bit number.
// - The instance is taken from the whole path as passed, by the rule of
//   InstancePart (device_id.h), which also accepts the capital "&PID_" marker.
//   The whole instance is kept, whatever its length, and names the instance's
//   key: a USB serial number may have up to 126 characters, and a cut instance
//   would name another device's key. A key name the registry cannot open is no
//   refusal, like any key that does not open.
// - A path without the markers has an empty instance: the instance check is
//   skipped and only the walk over the vendor and product key is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qen {

constexpr size_t kDevicePathExamined = 260;

struct DevicePathInfo {
  enum class Outcome {
    Ok,               // numbers read (0 when their marker is absent), instance found or empty
    NoVid,            // "VID" present, no hexadecimal digit after it: "Cannot get VID\n"
    NoPid,            // "PID" present, no hexadecimal digit after it: "Cannot get PID\n"
  };
  Outcome outcome = Outcome::Ok;
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::string instance;  // empty: no serial number, or no instance in the path
};

DevicePathInfo ParseDevicePath(std::string_view path);

// The line the filtered open logs, without a time stamp, before it refuses a
// path for this outcome; null for Ok.
const char* RefusalMessage(DevicePathInfo::Outcome outcome);

// "SYSTEM\CurrentControlSet\Enum\USB\Vid_%04X&Pid_%04X"
std::string DeviceKeyName(uint16_t vid, uint16_t pid);

// DeviceKeyName + "\" + instance + "\Control"
std::string InstanceControlKeyName(uint16_t vid, uint16_t pid, std::string_view instance);

}  // namespace qen
