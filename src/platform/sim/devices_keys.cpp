// The names a simulated device gets and the registry keys the operating system
// writes for it: the interface paths of its classes, its Enum\USB key and the
// DeviceClasses keys of its interfaces, as they stand while it is plugged in
// and after it went.
#include "platform/sim/devices_internal.h"

namespace sim::detail {
namespace {

constexpr const char* kUsbDevicesGuidText = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
constexpr const char* kPrintingGuidText = "{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
constexpr const char* kDeviceClassesKey = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";

const InterfaceClass kClasses[] = {kUsbDevicesClass, kPrintingClass};

std::string GuidText(InterfaceClass cls) {
  return cls == kPrintingClass ? kPrintingGuidText : kUsbDevicesGuidText;
}

}  // namespace

std::string MakeInterfacePath(const UsbDeviceSpec& spec, InterfaceClass cls) {
  const std::string head = spec.upperCaseMarkers
                               ? Printf("\\\\?\\USB#VID_%04X&PID_%04X#", spec.vid, spec.pid)
                               : Printf("\\\\?\\usb#vid_%04x&pid_%04x#", spec.vid, spec.pid);
  return head + spec.instancePrefix + spec.instance + "#" + GuidText(cls);
}

std::string EnumKey(const UsbDeviceSpec& spec) {
  return Printf("SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_%04x&Pid_%04x\\", spec.vid, spec.pid) +
         spec.instance;
}

// The interface key is named after the symbolic link, "\\?\" written "##?#".
std::string InterfaceKey(const std::string& path, InterfaceClass cls) {
  return std::string(kDeviceClassesKey) + GuidText(cls) + "\\##?#" + path.substr(4);
}

// What the operating system writes when the device arrives (plugLock held).
void WritePluggedKeys(const Device& d) {
  const UsbDeviceSpec& s = d.spec;
  const std::string enumKey = EnumKey(s);
  RegSetMultiString(enumKey, "HardwareID",
                    {Printf("USB\\Vid_%04x&Pid_%04x&Rev_0100", s.vid, s.pid),
                     Printf("USB\\Vid_%04x&Pid_%04x", s.vid, s.pid)});
  if (s.service) RegSetString(enumKey, "Service", *s.service);
  if (s.lowerFilters) RegSetMultiString(enumKey, "LowerFilters", *s.lowerFilters);
  if (s.activeService) RegSetString(enumKey + "\\Control", "ActiveService", *s.activeService);
  for (InterfaceClass cls : kClasses) {
    const std::string& path = d.paths[ClassIndex(cls)];
    if (path.empty()) continue;
    const std::string key = InterfaceKey(path, cls);
    RegSetString(key, "DeviceInstance",
                 Printf("USB\\VID_%04X&PID_%04X\\", s.vid, s.pid) + s.instance);
    RegSetDword(key + "\\Control", "ReferenceCount", 1);
    RegSetString(key + "\\#", "SymbolicLink", path);
    RegSetDword(key + "\\#\\Control", "Linked", 1);
    if (cls == kPrintingClass) {
      const std::string parameters = key + "\\#\\Device Parameters";
      RegSetDword(parameters, "Port Number", s.portNumber);
      if (s.baseName) RegSetString(parameters, "Base Name", *s.baseName);
      if (s.vidPidValue) {
        RegSetDword(parameters, "VID&PID", (static_cast<uint32_t>(s.vid) << 16) | s.pid);
      }
    }
  }
}

// What it changes when the device goes: the volatile Control key of the
// instance goes, the interfaces are no longer linked.
void WriteUnpluggedKeys(const Device& d) {
  RegDeleteTree(EnumKey(d.spec) + "\\Control");
  for (InterfaceClass cls : kClasses) {
    const std::string& path = d.paths[ClassIndex(cls)];
    if (path.empty()) continue;
    const std::string key = InterfaceKey(path, cls);
    RegSetDword(key + "\\Control", "ReferenceCount", 0);
    RegSetDword(key + "\\#\\Control", "Linked", 0);
  }
}

}  // namespace sim::detail

namespace sim {

using namespace detail;

std::string EnumKeyPath(DeviceId id) {
  std::string key;
  WithDevice(id, [&](Device& d) { key = EnumKey(d.spec); });
  return key;
}

std::string InterfaceKeyPath(DeviceId id, InterfaceClass cls) {
  std::string key;
  WithDevice(id, [&](Device& d) {
    if (!d.paths[ClassIndex(cls)].empty()) key = InterfaceKey(d.paths[ClassIndex(cls)], cls);
  });
  return key;
}

}  // namespace sim
