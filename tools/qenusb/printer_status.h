// `qenusb status`: each printer asked for its status, one line per printer,
// in the way `lpstat -p` lists printers.
#pragma once

#include <ostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchanges.h"
#include "module_api.h"

namespace qenusb {

struct PrinterStatus {
  QEN_PRINTER printer{};
  NpaOutcome outcome;
  NpaVerdict verdict;
};

// Opens each printer, sends it `query` as an NPA query, closes it.
std::vector<PrinterStatus> AskForStatus(ModuleApi& api, const std::vector<QEN_PRINTER>& printers,
                                        const std::vector<uint8_t>& query);

// "printer usb-jet_3(j3a1) on USB001 (HBIDI 1001): answered, flags 0x00: A5 00 ..."
void PrintStatusLines(const std::vector<PrinterStatus>& statuses, std::ostream& out);
// {"printers": [ the printer's fields with its "query" outcome ]}.
nlohmann::json StatusJson(const std::vector<PrinterStatus>& statuses, ModuleApi& api);

// 0 when every printer answered; otherwise the exit code of the first that
// did not.
int StatusExitCode(const std::vector<PrinterStatus>& statuses);

}  // namespace qenusb
