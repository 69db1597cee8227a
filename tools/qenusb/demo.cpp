/*
 * Plays a fixed series of exchanges against simulated printers and prints what the module answers.
 * RunDemo loads the module, lists the printers and walks the step table, looking up a printer for
 * each step by its port name and passing the handle to RunStep. RunStep opens that printer, makes
 * the one exchange the step names and closes it again on return. A step without a matching printer
 * is skipped, so the demo also runs on a smaller machine. Shutdown comes before unload, and the
 * module's log is read last.
 */
#include "demo.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

#include "exchanges.h"
#include "hex_bytes.h"
#include "log_summary.h"
#include "module_api.h"
#include "module_log.h"
#include "report.h"

namespace qenusb {
namespace {

// Selects the branch of RunStep; a new value needs a case there, since the switch has no default
// and would silently do nothing.
enum class Act { Query, BusyPrint, Watch, RawPrint };

// One exchange of the demo, with the printer of the demo fleet it needs,
// found by a piece of the port name the module gives it.
struct DemoStep {
  const char* title;
  // Must be written in lower case: RunDemo lowers the printer's name before searching it, but not
  // this text.
  const char* portPart;
  Act act;
};

// The steps run in this order on one loaded module, so they share its state.
constexpr DemoStep kSteps[] = {
    {"a query answered", "(qx52a01187)", Act::Query},
    {"a busy printer answered after resends", "(qx52a01342)", Act::BusyPrint},
    {"a silent printer timing out", "desk_310", Act::Query},
    {"an unsolicited packet reaching the callback", "(ij880k5521)", Act::Watch},
    {"a small raw print job", "(fm41000918)", Act::RawPrint},
};

// A print packet (command 0x00).
const std::vector<uint8_t> kPrintPacket = {0xA5, 0x00, 0x04, 0x00, 0x00, 0x1B, 0x45};

std::string Lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F can become.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A page of text, about 12 KB.
std::vector<uint8_t> SmallJob() {
  std::string job = "\x1B%-12345X@PJL ENTER LANGUAGE=PCL\r\n";
  for (int line = 1; line <= 200; ++line) {
    char text[80];
    // Each line comes to 51 bytes, which fits the 80-byte buffer; 200 of them make 10,200 bytes
    // between the PJL header and the closing sequence.
    std::snprintf(text, sizeof text, "%03d  The quick brown fox jumps over the lazy dog.\r\n", line);
    job += text;
  }
  // The form feed pushes out the last page, and the universal exit sequence ends the PCL job.
  job += "\f\x1B%-12345X";
  return std::vector<uint8_t>(job.begin(), job.end());
}

// One decimal place is kept: 5040 ms gives "5.0 s".
std::string Seconds(uint32_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
  return text;
}

// Results are printed, not returned: a timeout or failed write in one step neither stops the later
// ones nor changes the exit code of RunDemo.
void RunStep(ModuleApi& api, const DemoStep& step, uint32_t hBidi, std::ostream& out) {
  // Opened as a host opens a printer; the callback prints what the printer
  // sends on its own.
  const OpenPrinter open(api, hBidi, PrintUnsolicited);
  // Read before the exchange because JudgeNpa needs it to word the reason when a query stays
  // unanswered.
  const bool npaMode = GetsNpaMode(DeviceIdOf(api, hBidi));
  switch (step.act) {
    case Act::Query: {
      out << "query                 " << HexBytesText(StatusQuery()) << "\n";
      const NpaOutcome outcome = SendNpa(api, hBidi, StatusQuery(), NpaRequest::Query);
      ReportNpa(outcome, JudgeNpa(outcome, NpaRequest::Query, npaMode), out);
      out << "  after " << Seconds(outcome.elapsedMs) << " on the simulated clock\n";
      break;
    }
    case Act::BusyPrint: {
      out << "print packet          " << HexBytesText(kPrintPacket) << " (NPA_PRINT)\n";
      const NpaOutcome outcome = SendNpa(api, hBidi, kPrintPacket, NpaRequest::Print);
      ReportNpa(outcome, JudgeNpa(outcome, NpaRequest::Print, npaMode), out);
      out << "  after " << Seconds(outcome.elapsedMs)
          << " on the simulated clock: each busy answer costs a 5 s pause and a resend\n";
      break;
    }
    case Act::Watch: {
      WatchOptions options;
      options.startRequest = StatusQuery();
      // The watch ends at the first packet or after 120 seconds, whichever comes first, so a
      // printer that stays quiet cannot hang the demo.
      options.count = 1;
      options.seconds = 120;
      WatchPackets(api, hBidi, options, out);
      break;
    }
    case Act::RawPrint: {
      PrintOptions options;
      PrintRawData(api, hBidi, SmallJob(), options, out);
      break;
    }
  }
}

}  // namespace

int RunDemo(const std::string& modulePath, const MachineDescription& machine,
            const std::string& machineName, std::ostream& out, std::ostream& err) {
  size_t printers = 0;
  // The comparison adds 1 for a printer and 0 for another device; the remainder is reported below
  // as the other devices.
  for (const DeviceDescription& d : machine.devices) printers += d.kind == DeviceKind::Printer;
  char level[16] = "not set";
  if (machine.loggingLevel) std::snprintf(level, sizeof level, "0x%X", *machine.loggingLevel);
  out << "== simulated machine " << machineName << ": " << printers << " printers, "
      << machine.devices.size() - printers << " other devices, time scale " << machine.timeScale
      << ", LoggingLevel " << level << "\n";

  ModuleApi api;
  std::string why;
  if (!api.Load(modulePath, &why)) {
    err << "qenusb: " << why << "\n";
    return kExitFailed;
  }
  out << "== loaded the module\n\n== the printers\n";
  PrintPrinterList(api, out);
  uint32_t result = NET_FAIL;
  const std::vector<QEN_PRINTER> records = EnumeratePrinters(api, &result);

  for (const DemoStep& step : kSteps) {
    out << "\n== " << step.title << "\n";
    // Reset for each step, so a missing printer is noticed. The search does not stop at a hit: if
    // several names match, the last one is used.
    const QEN_PRINTER* printer = nullptr;
    for (const QEN_PRINTER& p : records) {
      if (Lower(Bounded(p.printerName, sizeof p.printerName)).find(step.portPart) !=
          std::string::npos) {
        printer = &p;
      }
    }
    if (printer == nullptr) {
      out << "skipped: this machine has no printer whose port name holds " << step.portPart << "\n";
      continue;
    }
    out << "HBIDI " << printer->bibiHandle << "  " << Bounded(printer->printerName, sizeof printer->printerName)
        << "\n";
    RunStep(api, step, printer->bibiHandle, out);
  }

  out << "\n== shutdown and unload\n";
  // By now RunStep has returned for each step, so its OpenPrinter objects have closed the printers
  // they opened.
  api.NetShutdown();
  out << "NetShutdown           done\n";
  if (!api.Unload()) {
    err << "qenusb: the module did not unload cleanly\n";
    return kExitFailed;
  }
  out << "unloaded\n";
  PrintPassedOver(out);

  out << "\n== the module's log, summarised (qenusb log)\n";
  std::ifstream log(ModuleLogFile(), std::ios::binary);
  if (!log) {
    out << "no log: the machine sets no LoggingLevel\n";
    return kExitDone;
  }
  ExplainLog(log, out, false);
  return kExitDone;
}

}  // namespace qenusb
