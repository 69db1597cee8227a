// Printing what the module answers.
#pragma once

#include <ostream>
#include <vector>

#include "module_api.h"

namespace qenusb {

void PrintFixedAnswers(ModuleApi& api, std::ostream& out);
// Runs NetEnumerate and prints every record the callback received; returns
// the handles.
std::vector<uint16_t> PrintEnumeration(ModuleApi& api, std::ostream& out);
void PrintDeviceId(ModuleApi& api, uint32_t hBidi, std::ostream& out);

// Runs NetEnumerate and prints each printer found: handle, port name, class
// flags, whether the module sent it the NPA-mode packet, and its device ID.
// Returns the handles.
std::vector<uint16_t> PrintPrinterList(ModuleApi& api, std::ostream& out);
// One line for each device discovery passed over, and why, from the module's
// log of this load (after the unload); a hint when the log was off.
void PrintPassedOver(std::ostream& out);

}  // namespace qenusb
