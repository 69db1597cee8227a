// Printing what the module answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "module_api.h"

namespace qenusb {

// NetEnumerate: the records its callback received, in order.
std::vector<QEN_PRINTER> EnumeratePrinters(ModuleApi& api, uint32_t* result);
// A fixed-size text field up to its zero (or its end).
std::string Bounded(const char* text, size_t size);
// The device ID by the two-call protocol; empty when the module said no.
std::string DeviceIdOf(ModuleApi& api, uint32_t hBidi);
// The module switches a printer into NPA mode unless its device ID names the
// QNPAP command set or a CPD token.
bool GetsNpaMode(const std::string& deviceId);

void PrintFixedAnswers(ModuleApi& api, std::ostream& out);

// Runs NetEnumerate and prints each printer found: handle, port name, class
// flags, whether the module sent it the NPA-mode packet, and its device ID.
// False when NetEnumerate answered NET_FAIL.
bool PrintPrinterList(ModuleApi& api, std::ostream& out);
// One line for each device discovery passed over, and why, from the module's
// log of this load (after the unload); a hint when the log was off.
void PrintPassedOver(std::ostream& out);

}  // namespace qenusb
