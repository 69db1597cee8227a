// What a printer's IEEE 1284 device ID means to the module: its fields, the
// class the module gives it and the size of the reads its read thread makes.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "module_api.h"

namespace qenusb {

// "KEY:value;" pairs in their order; a piece without ':' gets an empty key.
std::vector<std::pair<std::string, std::string>> DeviceIdFields(std::string_view deviceId);

// 64 when an entry of the ReadPacketModels list occurs in the text, else 32.
uint32_t ReadSizeFor(const std::string& deviceId, const std::vector<std::string>& models);

// What the module answers and makes of a printer's device ID.
struct DeviceIdReport {
  QEN_PRINTER printer{};
  std::string deviceId;
  uint32_t sizeWord = 0;  // the size NetGetDeviceIDString asked for
  bool npaMode = false;   // the module sends it the NPA-mode packet
  bool forms = false;
  uint32_t readSize = 32;
};

// The two-call NetGetDeviceIDString and what the module's rules make of the
// text. False (with why) when the module refuses.
bool ReadDeviceIdReport(ModuleApi& api, const QEN_PRINTER& printer, DeviceIdReport* report,
                        std::string* why);
void PrintDeviceIdReport(const DeviceIdReport& report, std::ostream& out);
// The printer's fields (PrinterJson) with deviceIdFields, sizeWord, forms and
// readSize.
nlohmann::json DeviceIdReportJson(const DeviceIdReport& report);

}  // namespace qenusb
