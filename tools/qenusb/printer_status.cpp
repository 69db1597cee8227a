/*
 * Sends one NPA query to each listed printer in turn and keeps the outcome together with a verdict
 * on it. The text lines, the JSON and the exit code are then drawn from those stored statuses, so
 * the printers are not queried again for them. The JSON still asks for device IDs through the
 * module, which must therefore stay loaded until it is built.
 */
#include "printer_status.h"

#include <cstdio>

#include "hex_bytes.h"
#include "printer_name.h"
#include "report.h"

namespace qenusb {

std::vector<PrinterStatus> AskForStatus(ModuleApi& api, const std::vector<QEN_PRINTER>& printers,
                                        const std::vector<uint8_t>& query) {
  std::vector<PrinterStatus> statuses;
  for (const QEN_PRINTER& p : printers) {
    PrinterStatus status;
    status.printer = p;
    {
      // The inner block ends the life of this object before the device ID is asked for and before
      // the next printer's turn.
      const OpenPrinter open(api, p.bibiHandle, nullptr);
      status.outcome = SendNpa(api, p.bibiHandle, query, NpaRequest::Query);
    }
    status.verdict =
        JudgeNpa(status.outcome, NpaRequest::Query, GetsNpaMode(DeviceIdOf(api, p.bibiHandle)));
    statuses.push_back(status);
  }
  return statuses;
}

void PrintStatusLines(const std::vector<PrinterStatus>& statuses, std::ostream& out) {
  if (statuses.empty()) out << "no printer found\n";
  for (const PrinterStatus& s : statuses) {
    out << "printer " << PortNameOf(s.printer) << " on " << PortOf(s.printer) << " (HBIDI "
        << s.printer.bibiHandle << "): " << s.verdict.outcome;
    const std::vector<uint8_t>& answer = s.outcome.answer;
    // The flags are the fourth byte, so an answer needs at least four bytes to be shown; a shorter
    // one falls through to the verdict's reason, if there is one.
    if (answer.size() > 3) {
      char flags[8];
      std::snprintf(flags, sizeof flags, "0x%02X", answer[3]);
      out << ", flags " << flags << (answer[3] & 0x80 ? " (error bit)" : "") << ": "
          << HexBytesText(answer);
    } else if (!s.verdict.why.empty()) {
      out << ": " << s.verdict.why;
    }
    out << "\n";
  }
}

nlohmann::json StatusJson(const std::vector<PrinterStatus>& statuses, ModuleApi& api) {
  nlohmann::json printers = nlohmann::json::array();
  for (const PrinterStatus& s : statuses) {
    nlohmann::json printer = PrinterJson(s.printer, DeviceIdOf(api, s.printer.bibiHandle));
    printer["query"] = NpaJson(s.outcome, NpaRequest::Query, s.verdict);
    printers.push_back(printer);
  }
  return {{"printers", printers}};
}

int StatusExitCode(const std::vector<PrinterStatus>& statuses) {
  for (const PrinterStatus& s : statuses) {
    // The first printer in list order that did not end well sets the exit code, and later failures
    // do not change it. An empty list gives kExitDone.
    if (s.verdict.exitCode != kExitDone) return s.verdict.exitCode;
  }
  return kExitDone;
}

}  // namespace qenusb
