#include "device_id_report.h"

#include <cstdio>

#include "frame/model_list.h"
#include "report.h"

namespace qenusb {
namespace {

std::string Trimmed(std::string_view text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && text[first] == ' ') ++first;
  while (last > first && text[last - 1] == ' ') --last;
  return std::string(text.substr(first, last - first));
}

const char* ClassName(uint16_t flags) {
  switch (flags) {
    case QEN_CLASS_FORMS: return "forms printer";
    case QEN_CLASS_QNPAP: return "QNPAP command set";
    case QEN_CLASS_CPD: return "CPD inkjet";
    case QEN_CLASS_GENERIC: return "other command set";
    default: return "unknown";
  }
}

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
    if (!Trimmed(piece).empty()) {
      const size_t colon = piece.find(':');
      if (colon == std::string_view::npos) {
        fields.emplace_back("", Trimmed(piece));
      } else {
        fields.emplace_back(Trimmed(piece.substr(0, colon)), std::string(piece.substr(colon + 1)));
      }
    }
    if (end == std::string_view::npos) break;
    deviceId.remove_prefix(end + 1);
  }
  return fields;
}

uint32_t ReadSizeFor(const std::string& deviceId, const std::vector<std::string>& models) {
  for (const std::string& model : models) {
    if (!model.empty() && deviceId.find(model) != std::string::npos) return 64;
  }
  return 32;
}

bool PrintDeviceIdReport(ModuleApi& api, uint32_t hBidi, std::ostream& out) {
  uint32_t result = NET_FAIL;
  const std::vector<QEN_PRINTER> printers = EnumeratePrinters(api, &result);
  const QEN_PRINTER* record = nullptr;
  for (const QEN_PRINTER& p : printers) {
    if (p.bibiHandle == (hBidi & 0xFFFF)) record = &p;
  }
  uint32_t size = 0;
  if (api.NetGetDeviceIDString(hBidi, nullptr, &size) != NET_OKAY) {
    out << "NetGetDeviceIDString  HBIDI " << hBidi << ": NET_FAIL (no printer with this handle)\n";
    return false;
  }
  std::string text(size, '\0');
  if (size > 0 && api.NetGetDeviceIDString(hBidi, &text[0], &size) != NET_OKAY) {
    out << "NetGetDeviceIDString  HBIDI " << hBidi << ": NET_FAIL on the second call\n";
    return false;
  }
  const std::string deviceId = text.c_str();
  out << "HBIDI " << hBidi;
  if (record != nullptr) out << "  port " << Bounded(record->printerName, sizeof record->printerName);
  out << "\ndevice ID  " << deviceId << "\n  (" << deviceId.size() << " characters, size word "
      << size << ")\n";
  for (const auto& [key, value] : DeviceIdFields(deviceId)) {
    out << "  " << (key.empty() ? "(no key)" : key) << ": " << value << "\n";
  }
  if (record != nullptr) {
    char flags[8];
    std::snprintf(flags, sizeof flags, "0x%04X", record->classFlags);
    out << "class      " << flags << " (" << ClassName(record->classFlags) << ")\n";
  }
  out << "NPA mode   " << (GetsNpaMode(deviceId) ? "sent (no QNPAP or CPD token)"
                                                 : "not sent (QNPAP or CPD token)")
      << "\n";
  out << "forms      " << (IsForms(deviceId) ? "yes" : "no") << "\n";
  const std::vector<std::string> models = qen::ReadPacketModelList();
  const uint32_t readSize = ReadSizeFor(deviceId, models);
  out << "read size  " << readSize << " bytes ("
      << (readSize == 64 ? "a ReadPacketModels entry matches" : "no ReadPacketModels entry matches")
      << ")\n";
  return true;
}

}  // namespace qenusb
