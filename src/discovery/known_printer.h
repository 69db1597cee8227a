// Recognising a printer that discovery meets again. A printer is known by its
// port name; a device met under that name is the registered printer itself
// (the same device, under either of its interface paths), that printer plugged
// in again under a new path (its old path is gone), or a further printer whose
// identity gives the same name (both are present: identical printers without
// serial numbers), which gets a registered name of its own.
#pragma once

#include <string>
#include <string_view>

#include "frame/usb_printer.h"

namespace qen {

// Whether two device interface paths name the same device: the same text
// before the interface class ("#{"), letter case aside. A device's interfaces
// in the two classes discovery walks differ only in the class.
bool SameDevice(std::string_view a, std::string_view b);

// The name registration gives the n-th printer (n >= 2) whose identity gives
// `portName`: the name, ";" and n. The port-name rule never makes a name with
// a ";" that does not end in ")", so no other printer's name can be one.
std::string FurtherPrinterName(const std::string& portName, unsigned n);

// The registered printer whose identity gives `portName` and whose path names
// the device of `symbName`; null when there is none.
UsbPrinter* RegisteredAtDevice(const std::string& portName, std::string_view symbName);

struct Sighting {
  enum class Kind {
    New,      // no printer is registered under the name
    Known,    // the registered printer, at the same device
    Moved,    // a registered printer whose path is gone: plugged in again elsewhere
    Further,  // every printer of the name is still present: another printer
  };
  Kind kind = Kind::New;
  UsbPrinter* printer = nullptr;  // Known and Moved: the registered printer
};

// What a device met under `symbName`, whose identity gives `portName`, is.
// Tells Moved from Further by opening the old paths (a path that no longer
// opens is gone); only when the device is none of the registered ones.
Sighting Recognise(const std::string& portName, const std::string& symbName);

}  // namespace qen
