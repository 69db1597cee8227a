#include "frame/printer_registry.h"

#include <mutex>

#include "frame/locks.h"

namespace qen {

plat::Handle hmtxDevHbidiMap = nullptr;
plat::Handle hmtxDevPortNameMap = nullptr;
plat::Handle hmtxRegPortNameMap = nullptr;

namespace {
// Innermost: held only within one map operation below.
std::mutex& StructureLock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

UsbPrinter* validateBidiHandle(HBIDI handle) {
  std::lock_guard<std::mutex> hold(StructureLock());
  // Lower bound: the first entry whose key is not less than the handle.
  auto it = devHbidiMap.lower_bound(handle);
  if (it == devHbidiMap.end() || handle < it->first) return nullptr;
  return it->second;
}

UsbPrinter* LookUpPrinter(HBIDI handle) {
  MutexLock hold(hmtxDevHbidiMap);
  return hold.Held() ? validateBidiHandle(handle) : nullptr;
}

bool InsertPrinter(HBIDI handle, UsbPrinter* printer) {
  std::lock_guard<std::mutex> hold(StructureLock());
  return devHbidiMap.emplace(handle, printer).second;
}

bool InsertPortRecord(PortNameMap& map, const std::string& name, HBIDI handle) {
  auto record = std::make_unique<PortRecord>(PortRecord{handle, name});
  std::lock_guard<std::mutex> hold(StructureLock());
  return map.emplace(name, std::move(record)).second;
}

bool FindPortHandle(const PortNameMap& map, const std::string& name, HBIDI* handle) {
  std::lock_guard<std::mutex> hold(StructureLock());
  auto it = map.find(name);
  if (it == map.end()) return false;
  if (handle != nullptr) *handle = it->second ? it->second->hBidi : 0;
  return true;
}

bool PortHandleInUse(const PortNameMap& map, HBIDI handle) {
  std::lock_guard<std::mutex> hold(StructureLock());
  for (const auto& entry : map) {
    if (entry.second && entry.second->hBidi == handle) return true;
  }
  return false;
}

std::vector<std::string> PortNames(const PortNameMap& map) {
  std::lock_guard<std::mutex> hold(StructureLock());
  std::vector<std::string> names;
  names.reserve(map.size());
  for (const auto& entry : map) names.push_back(entry.first);
  return names;
}

std::vector<UsbPrinter*> PrintersInKeyOrder() {
  std::lock_guard<std::mutex> hold(StructureLock());
  std::vector<UsbPrinter*> printers;
  printers.reserve(devHbidiMap.size());
  for (const auto& entry : devHbidiMap) printers.push_back(entry.second);
  return printers;
}

void FreePortRecords(PortNameMap& map) {
  std::lock_guard<std::mutex> hold(StructureLock());
  for (auto& entry : map) entry.second.reset();
}

}  // namespace qen
