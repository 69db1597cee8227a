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

}  // namespace qenusb
