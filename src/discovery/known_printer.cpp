/*
 * Decides what a device met under a port name is, by comparing it with the printers already
 * registered under that name. Device paths are compared first, and only when none of them match
 * are the registered printers' old paths opened to see which still exist. Nothing here changes a
 * printer or the registry: the caller acts on the answer.
 */
#include "discovery/known_printer.h"

#include <vector>

#include "discovery/filtered_open.h"
#include "frame/printer_registry.h"
#include "platform/files.h"
#include "platform/kernel.h"

namespace qen {
namespace {

std::string_view DevicePart(std::string_view path) {
  // Without "#{" the search gives npos and the whole path is kept; "usb#a#7#{28d7}" gives
  // "usb#a#7".
  return path.substr(0, path.find("#{"));
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The registered printers whose identity gives the port name, in handle order.
std::vector<UsbPrinter*> PrintersOfName(const std::string& portName) {
  std::vector<UsbPrinter*> found;
  for (UsbPrinter* printer : PrintersInKeyOrder()) {
    // The identity's name is compared, so a printer registered under a further name such as "X;2"
    // is still found by "X".
    if (printer->PortName() == portName) found.push_back(printer);
  }
  return found;
}

// Whether the path still opens: an unplugged device's interface path does not.
bool PathPresent(const std::string& path) {
  const plat::Handle device =
      myCreateFile(path.c_str(), plat::kGenericRead | plat::kGenericWrite,
                   plat::kFileShareRead | plat::kFileShareWrite, nullptr, plat::kOpenExisting, 0,
                   nullptr);
  if (device == plat::kInvalidHandle) return false;
  plat::CloseObject(device);
  return true;
}

}  // namespace

bool SameDevice(std::string_view a, std::string_view b) {
  const std::string_view x = DevicePart(a);
  const std::string_view y = DevicePart(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (Lower(x[i]) != Lower(y[i])) return false;
  }
  return true;
}

std::string FurtherPrinterName(const std::string& portName, unsigned n) {
  return portName + ";" + std::to_string(n);
}

UsbPrinter* RegisteredAtDevice(const std::string& portName, std::string_view symbName) {
  for (UsbPrinter* printer : PrintersOfName(portName)) {
    if (SameDevice(printer->GetSymbName(), symbName)) return printer;
  }
  return nullptr;
}

Sighting Recognise(const std::string& portName, const std::string& symbName) {
  if (UsbPrinter* known = RegisteredAtDevice(portName, symbName)) {
    return {Sighting::Kind::Known, known};
  }
  const std::vector<UsbPrinter*> named = PrintersOfName(portName);
  if (named.empty()) return Sighting{};
  for (UsbPrinter* printer : named) {
    // The first printer in handle order whose path does not open is taken as the moved one, even
    // if others of the name are gone too.
    if (!PathPresent(printer->GetSymbName())) return {Sighting::Kind::Moved, printer};
  }
  return {Sighting::Kind::Further, nullptr};
}

}  // namespace qen
