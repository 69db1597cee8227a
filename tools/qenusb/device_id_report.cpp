/*
 * Reads a printer's device ID from the module and derives from its text the fields, the NPA mode,
 * the forms flag and the read size. ReadDeviceIdReport fills a DeviceIdReport once; the text and
 * JSON printers then work from that struct and make no further calls to the module. Both split the
 * ID with DeviceIdFields, so they show the same fields in the same order.
 */
#include "device_id_report.h"

#include <cstdio>

#include "frame/model_list.h"
#include "printer_name.h"
#include "report.h"

namespace qenusb {
namespace {

// Strips spaces only; tabs and line ends stay.
std::string Trimmed(std::string_view text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && text[first] == ' ') ++first;
  while (last > first && text[last - 1] == ' ') --last;
  return std::string(text.substr(first, last - first));
}

// Case matters and the position does not: these three spellings match anywhere in the ID, but
// "fORMS" does not.
bool IsForms(const std::string& deviceId) {
  for (const char* token : {"FORMS", "Forms", "forms"}) {
    if (deviceId.find(token) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> DeviceIdFields(std::string_view deviceId) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!deviceId.empty()) {
    const size_t end = deviceId.find(';');
    const std::string_view piece = deviceId.substr(0, end);
    // Drops empty or blank pieces, so "MFG:Acme;;CMD:ZPL;" gives two fields.
    if (!Trimmed(piece).empty()) {
      const size_t colon = piece.find(':');
      if (colon == std::string_view::npos) {
        fields.emplace_back("", Trimmed(piece));
      } else {
        // Splits at the first colon, so later colons stay in the value. The key is trimmed, while
        // the value keeps its spaces.
        fields.emplace_back(Trimmed(piece.substr(0, colon)), std::string(piece.substr(colon + 1)));
      }
    }
    // The last piece may lack a ';'. Without this break, npos + 1 would wrap to 0, nothing would
    // be removed and the loop would never end.
    if (end == std::string_view::npos) break;
    deviceId.remove_prefix(end + 1);
  }
  return fields;
}

uint32_t ReadSizeFor(const std::string& deviceId, const std::vector<std::string>& models) {
  for (const std::string& model : models) {
    // An empty entry must be skipped: find("") succeeds in every string and would give every
    // printer 64.
    if (!model.empty() && deviceId.find(model) != std::string::npos) return 64;
  }
  return 32;
}

bool ReadDeviceIdReport(ModuleApi& api, const QEN_PRINTER& printer, DeviceIdReport* report,
                        std::string* why) {
  const uint32_t hBidi = printer.bibiHandle;
  uint32_t size = 0;
  // The first call passes no buffer and gets the size; the second fills a buffer of that size.
  // With size 0 the second call is skipped and the ID is empty. On failure the report is left
  // untouched.
  if (api.NetGetDeviceIDString(hBidi, nullptr, &size) != NET_OKAY) {
    *why = "NetGetDeviceIDString answered NET_FAIL";
    return false;
  }
  std::string text(size, '\0');
  if (size > 0 && api.NetGetDeviceIDString(hBidi, &text[0], &size) != NET_OKAY) {
    *why = "NetGetDeviceIDString answered NET_FAIL on the second call";
    return false;
  }
  report->printer = printer;
  // Going through c_str() ends the ID at the first zero byte, so the size word can be larger than
  // the character count.
  report->deviceId = text.c_str();
  report->sizeWord = size;
  report->npaMode = GetsNpaMode(report->deviceId);
  report->forms = IsForms(report->deviceId);
  report->readSize = ReadSizeFor(report->deviceId, qen::ReadPacketModelList());
  return true;
}

void PrintDeviceIdReport(const DeviceIdReport& r, std::ostream& out) {
  const QEN_PRINTER& p = r.printer;
  out << "HBIDI " << p.bibiHandle << "  port " << PortOf(p) << "  port name " << PortNameOf(p)
      << "\ndevice ID  " << r.deviceId << "\n  (" << r.deviceId.size()
      << " characters, size word " << r.sizeWord << ")\n";
  for (const auto& [key, value] : DeviceIdFields(r.deviceId)) {
    out << "  " << (key.empty() ? "(no key)" : key) << ": " << value << "\n";
  }
  out << "class      " << ClassFlagsText(p.classFlags) << " (" << ClassName(p.classFlags) << ")\n";
  out << "NPA mode   " << (r.npaMode ? "sent (no QNPAP or CPD token)" : "not sent (QNPAP or CPD token)")
      << "\n";
  out << "forms      " << (r.forms ? "yes" : "no") << "\n";
  // Takes 64 to mean a match, which holds while ReadSizeFor returns just 64 or 32.
  out << "read size  " << r.readSize << " bytes ("
      << (r.readSize == 64 ? "a ReadPacketModels entry matches" : "no ReadPacketModels entry matches")
      << ")\n";
}

nlohmann::json DeviceIdReportJson(const DeviceIdReport& r) {
  nlohmann::json report = PrinterJson(r.printer, r.deviceId);
  // An array of pairs keeps the order as well as repeated or empty keys, which an object would
  // merge.
  nlohmann::json fields = nlohmann::json::array();
  for (const auto& [key, value] : DeviceIdFields(r.deviceId)) {
    fields.push_back({{"key", key}, {"value", value}});
  }
  report["deviceIdFields"] = fields;
  report["sizeWord"] = r.sizeWord;
  report["forms"] = r.forms;
  report["readSize"] = r.readSize;
  return report;
}

}  // namespace qenusb
