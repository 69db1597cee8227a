// Printing what the module answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// "0x000B".
std::string ClassFlagsText(uint16_t flags);
// "QNPAP command set", "CPD inkjet", ...
const char* ClassName(uint16_t flags);

// One printer as the JSON forms give it: hbidi, port, portName, serial,
// classFlags, className, npaMode, deviceId.
nlohmann::json PrinterJson(const QEN_PRINTER& printer, const std::string& deviceId);

// Runs NetEnumerate and prints each printer found on one line: HBIDI, port,
// port name, serial number, class flags, whether the module sent it the
// NPA-mode packet, and its device ID. False when NetEnumerate answered
// NET_FAIL.
bool PrintPrinterList(ModuleApi& api, std::ostream& out);
// The same as one JSON object: netEnumerate and printers.
bool PrinterListJson(ModuleApi& api, nlohmann::json* list);
// One line for each device discovery passed over, and why, from the module's
// log of this load (after the unload); a hint when the log was off.
void PrintPassedOver(std::ostream& out);
// The same as a JSON list of {device, reason}; null when the log was off.
nlohmann::json PassedOverJson();

}  // namespace qenusb
