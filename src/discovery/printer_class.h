// Classification of a printer object by its (cached) device ID text.
#pragma once

namespace qen {

class UsbDevice;

// True for the "QNPAP" command set or a CPDNPA00 token: such printers are not
// sent the NPA-mode packet.
bool isCPDPrinter(UsbDevice& printer);
// True for a forms printer ("FORMS", "Forms", "forms").
bool isFormsPrinter(UsbDevice& printer);

}  // namespace qen
