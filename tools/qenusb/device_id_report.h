// What a printer's IEEE 1284 device ID means to the module: its fields, the
// class the module gives it and the size of the reads its read thread makes.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "module_api.h"

namespace qenusb {

// "KEY:value;" pairs in their order; a piece without ':' gets an empty key.
std::vector<std::pair<std::string, std::string>> DeviceIdFields(std::string_view deviceId);

// 64 when an entry of the ReadPacketModels list occurs in the text, else 32.
uint32_t ReadSizeFor(const std::string& deviceId, const std::vector<std::string>& models);

// Enumerates, then prints the device ID of `hBidi` with its fields, class
// flags, whether NPA mode is sent, forms, and the read size. False when the
// module does not know the handle.
bool PrintDeviceIdReport(ModuleApi& api, uint32_t hBidi, std::ostream& out);

}  // namespace qenusb
