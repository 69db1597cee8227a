/*
 * Scans the module's log line by line and pairs each reason for skipping a device with the device
 * last opened. A myCreateFile line sets the current device, and the reason lines after it, which
 * carry no path that is read here, are charged to that device. The result therefore depends on the
 * order of the log lines and on the exact wording of the markers.
 */
#include "passed_over.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

namespace qenusb {
namespace {

// The text after `marker` on the line, or nothing.
bool After(const std::string& line, const std::string& marker, std::string* rest) {
  const size_t at = line.find(marker);
  if (at == std::string::npos) return false;
  *rest = line.substr(at + marker.size());
  return true;
}

// "\\?\usb#vid_1234&pid_0042#AB12CD#{guid}" -> "usb#vid_1234&pid_0042#ab12cd": the
// two interface paths of one device give the same name.
std::string DeviceOf(std::string path) {
  if (path.rfind("\\\\?\\", 0) == 0) path = path.substr(4);
  // The interface class GUID differs between two paths of one device, so it is cut off; lower case
  // then removes differences in spelling.
  const size_t guid = path.find("#{");
  if (guid != std::string::npos) path = path.substr(0, guid);
  std::transform(path.begin(), path.end(), path.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return path;
}

// The log is split at line feeds, so a line ended by CR LF still carries its carriage return here.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::vector<PassedOver> PassedOverDevices(const std::string& logText) {
  std::vector<PassedOver> found;
  std::set<std::string> named;
  std::string current;  // the device the filtered open last looked at
  auto note = [&](const std::string& reason) {
    // A reason before the first open has no device and is dropped. The set lets the first reason
    // for a device win; later ones are ignored.
    if (current.empty() || !named.insert(current).second) return;
    found.push_back({current, reason});
  };

  std::istringstream lines(logText);
  std::string line;
  std::string rest;
  while (std::getline(lines, line)) {
    // The marker includes the start of the path, so the failure line with "myCreateFile()" does
    // not match here and reaches its own branch below.
    if (After(line, "myCreateFile(\\\\?\\", &rest)) {
      const size_t close = rest.rfind(')');
      current = DeviceOf(rest.substr(0, close));
    } else if (line.find("this is a USBSCAN device") != std::string::npos) {
      note("a scanner (USBSCAN): the filtered open keeps away from it");
    } else if (line.find("this is a USBSTOR device") != std::string::npos) {
      note("a storage device (USBSTOR): the filtered open keeps away from it");
    } else if (line.find("This is a USB Fax Modem") != std::string::npos) {
      note("a fax modem: the filtered open keeps away from it");
    } else if (After(line, "ProcessFoundDevice(): myCreateFile() failed error:", &rest)) {
      // The error number ends at the comma: "5, path" gives "5". Without a comma the whole rest is
      // kept.
      note("could not be opened (error " + rest.substr(0, rest.find(',')) + ")");
    } else if (After(line, "ProcessFoundDevice(): unknown prt w/ deviceID:", &rest)) {
      rest = Trimmed(rest);
      note(rest.empty() ? "gave no device ID" : "not a printer the module serves: " + rest);
    } else if (After(line, "ExtractFromDeviceIdString(): could not find MODEL in DeviceIdStr:",
                     &rest)) {
      note("its device ID names no model: " + Trimmed(rest));
    }
  }
  return found;
}

}  // namespace qenusb
