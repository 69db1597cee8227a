/*
 * Runs the module's query calls and turns the answers into text lines or JSON. A printer list
 * starts with NetEnumerate, whose callback fills a file-level list that is then copied out. Each
 * record's handle is next used to fetch the device ID, and the NPA-mode answer is worked out from
 * that ID. The text and JSON forms share these steps and differ only in output. The passed-over
 * reports work from the module's log instead and make no module call.
 */
#include "report.h"

#include "module_log.h"
#include "passed_over.h"
#include "printer_name.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace qenusb {
namespace {

// Guards g_records, which carries records from the callback to EnumeratePrinters because the
// callback receives nothing but the record.
std::mutex g_recordsLock;
std::vector<QEN_PRINTER> g_records;

int32_t QEN_CALL CollectPrinter(QEN_PRINTER* printer) {
  std::lock_guard<std::mutex> hold(g_recordsLock);
  g_records.push_back(*printer);  // the record lives only during the call
  return 0;
}

// The width comes from digits and pads with zeros: Hex(0xB, 4) gives "0x000B". A longer value is
// not cut.
std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

std::vector<QEN_PRINTER> Enumerate(ModuleApi& api, std::ostream& out, uint32_t* result) {
  std::vector<QEN_PRINTER> records = EnumeratePrinters(api, result);
  out << "NetEnumerate          " << (*result == NET_OKAY ? "NET_OKAY" : "NET_FAIL") << "\n";
  // This depends on the records alone, so it also appears after NET_FAIL when no record arrived.
  if (records.empty()) out << "  no printer found\n";
  return records;
}

}  // namespace

std::string Bounded(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

std::vector<QEN_PRINTER> EnumeratePrinters(ModuleApi& api, uint32_t* result) {
  {
    // The inner scope releases the lock before NetEnumerate. CollectPrinter takes the same
    // non-recursive mutex, so holding it here would deadlock a callback made on this thread.
    std::lock_guard<std::mutex> hold(g_recordsLock);
    g_records.clear();
  }
  *result = api.NetEnumerate(CollectPrinter);
  // The copy is made before the lock is released. Records received before a NET_FAIL are still
  // returned, so callers must check result separately.
  std::lock_guard<std::mutex> hold(g_recordsLock);
  return g_records;
}

std::string DeviceIdOf(ModuleApi& api, uint32_t hBidi) {
  uint32_t size = 0;
  // With a null buffer the call only reports the size needed; a size of 0 is treated like a
  // refusal.
  if (api.NetGetDeviceIDString(hBidi, nullptr, &size) != NET_OKAY || size == 0) return "";
  std::string text(size, '\0');
  if (api.NetGetDeviceIDString(hBidi, &text[0], &size) != NET_OKAY) return "";
  // Going through c_str() ends the result at the first zero, so a terminator or padding counted in
  // size does not stay in the string.
  return text.c_str();
}

// The module switches a printer into NPA mode unless its device ID names the
// QNPAP command set or a CPD token.
bool GetsNpaMode(const std::string& deviceId) {
  // The search is case-sensitive, hence the three spellings of one token.
  for (const char* token : {"QNPAP", "CPDNPA00", "cpdnpa00", "Cpdnpa00"}) {
    if (deviceId.find(token) != std::string::npos) return false;
  }
  // An empty ID contains no token, so a printer whose ID could not be read also counts as getting
  // NPA mode.
  return true;
}

void PrintFixedAnswers(ModuleApi& api, std::ostream& out) {
  const uint16_t version = api.NetGetVersion();
  // The high byte is the major number and the low byte the minor, both in decimal: 0x0110 prints
  // as version 1.16.
  out << "NetGetVersion         " << Hex(version, 4) << " (version " << (version >> 8) << "."
      << (version & 0xFF) << ")\n";
  out << "NetIsAdmin            " << api.NetIsAdmin() << "\n";
  out << "NetIsQueueAdmin       " << api.NetIsQueueAdmin(0) << "\n";
  out << "NetEnumByUNC          " << api.NetEnumByUNC(0, 0) << "\n";
  out << "NetGetInfo(type 1)    " << api.NetGetInfo(0, 1, 0, 0, 0) << "\n";
  out << "NetGetInfo(type 2)    " << api.NetGetInfo(0, 2, 0, 0, 0) << "\n";
  out << "NetSetInfo            " << api.NetSetInfo(0, 0, 0, 0) << "\n";
  out << "NetExchangeInfo       " << api.NetExchangeInfo(0, 0, 0, 0, 0, 0, 0) << "\n";
  out << "NetRegisterCallback   " << api.NetRegisterCallback(nullptr) << "\n";
}

std::string ClassFlagsText(uint16_t flags) { return Hex(flags, 4); }

const char* ClassName(uint16_t flags) {
  // Flags are compared as a whole value, not bit by bit, so a combination equal to none of these
  // constants is "unknown".
  switch (flags) {
    case QEN_CLASS_FORMS: return "forms printer";
    case QEN_CLASS_QNPAP: return "QNPAP command set";
    case QEN_CLASS_CPD: return "CPD inkjet";
    case QEN_CLASS_GENERIC: return "other command set";
    default: return "unknown";
  }
}

nlohmann::json PrinterJson(const QEN_PRINTER& p, const std::string& deviceId) {
  // Each inner pair starts with a string, which makes the JSON library build an object rather than
  // an array.
  return {{"hbidi", p.bibiHandle},
          {"port", PortOf(p)},
          {"portName", PortNameOf(p)},
          {"serial", SerialOf(p)},
          {"classFlags", p.classFlags},
          {"className", ClassName(p.classFlags)},
          {"npaMode", GetsNpaMode(deviceId)},
          {"deviceId", deviceId}};
}

bool PrintPrinterList(ModuleApi& api, std::ostream& out) {
  uint32_t result = NET_FAIL;
  // Enumerate sets result before the first pass of the loop, and the device ID is asked for
  // afterwards, printer by printer.
  for (const QEN_PRINTER& p : Enumerate(api, out, &result)) {
    const std::string deviceId = DeviceIdOf(api, p.bibiHandle);
    const std::string serial = SerialOf(p);
    out << "  HBIDI " << p.bibiHandle << "  port " << PortOf(p) << "  port name " << PortNameOf(p)
        << "  serial " << (serial.empty() ? "-" : serial) << "  class " << Hex(p.classFlags, 4)
        << "  NPA mode " << (GetsNpaMode(deviceId) ? "sent" : "not sent") << "  device ID "
        << deviceId << "\n";
  }
  return result == NET_OKAY;
}

bool PrinterListJson(ModuleApi& api, nlohmann::json* list) {
  uint32_t result = NET_FAIL;
  // Made an array explicitly so that no printers gives [] and not null.
  nlohmann::json printers = nlohmann::json::array();
  for (const QEN_PRINTER& p : EnumeratePrinters(api, &result)) {
    printers.push_back(PrinterJson(p, DeviceIdOf(api, p.bibiHandle)));
  }
  *list = {{"netEnumerate", result == NET_OKAY ? "NET_OKAY" : "NET_FAIL"}, {"printers", printers}};
  return result == NET_OKAY;
}

nlohmann::json PassedOverJson() {
  const std::optional<std::string> log = ReadModuleLog();
  // Null means there was no log to read; an empty array means the log named no device.
  if (!log) return nullptr;
  nlohmann::json devices = nlohmann::json::array();
  for (const PassedOver& d : PassedOverDevices(*log)) {
    devices.push_back({{"device", d.device}, {"reason", d.reason}});
  }
  return devices;
}

void PrintPassedOver(std::ostream& out) {
  const std::optional<std::string> log = ReadModuleLog();
  if (!log) {
    out << "Passed over           (set LoggingLevel to 1 to see which devices and why)\n";
    return;
  }
  const std::vector<PassedOver> devices = PassedOverDevices(*log);
  out << "Passed over           " << devices.size() << " device(s)\n";
  for (const PassedOver& d : devices) out << "  " << d.device << ": " << d.reason << "\n";
}

}  // namespace qenusb
