// Naming a printer on the command line as people do: by its HBIDI (given
// afresh at every load of the module), its port (USB003), its port name
// (usb-desk_310(dk310x9)) or its serial number (dk310x9).
#pragma once

#include <string>
#include <vector>

#include "qen2kusb.h"

namespace qenusb {

// What a printer argument may be, for help texts and errors.
constexpr char kPrinterNameHelp[] =
    "a printer: its HBIDI (1001), its port (USB003), its port name (usb-desk_310(dk310x9)) or "
    "its serial number (dk310x9), as qenusb list shows them";

// The port (USB001) and the module's port name of an enumeration record.
std::string PortOf(const QEN_PRINTER& printer);
std::string PortNameOf(const QEN_PRINTER& printer);
// The serial number inside the port name's parentheses, as the port name
// holds it (small letters); empty when the printer reported none.
std::string SerialOf(const QEN_PRINTER& printer);

// The printers that go by `name`: the one with that HBIDI, else the one on
// that port, else the one with that port name, else those with that serial
// number (letters compared without regard to case). Empty when none does.
std::vector<QEN_PRINTER> PrintersNamed(const std::vector<QEN_PRINTER>& printers,
                                       const std::string& name);

}  // namespace qenusb
