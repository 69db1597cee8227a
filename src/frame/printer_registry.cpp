/*
 * Looks up, adds and walks entries of the handle map and of whichever port-name map the caller
 * passes. Handle lookups go through validateBidiHandle, bare or under the mutex that LookUpPrinter
 * takes. A walk copies from one snapshot, so an insert that lands meanwhile is missing from its
 * result.
 */
#include "frame/printer_registry.h"

#include "frame/locks.h"

namespace qen {

plat::Handle hmtxDevHbidiMap = nullptr;
plat::Handle hmtxDevPortNameMap = nullptr;
plat::Handle hmtxRegPortNameMap = nullptr;

UsbPrinter* validateBidiHandle(HBIDI handle) {
  // Lower bound: the first entry whose key is not less than the handle.
  const HbidiMap::Entry* entry = devHbidiMap.LowerBound(handle);
  // LowerBound may land on a larger key: with keys 3 and 7, handle 5 gets the entry of 7, and 5 <
  // 7 turns that into null.
  if (entry == nullptr || handle < entry->key) return nullptr;
  return entry->value;
}

UsbPrinter* LookUpPrinter(HBIDI handle) {
  MutexLock hold(hmtxDevHbidiMap);
  return hold.Held() ? validateBidiHandle(handle) : nullptr;
}

bool InsertPrinter(HBIDI handle, UsbPrinter* printer) { return devHbidiMap.Insert(handle, printer); }

bool InsertPortRecord(PortNameMap& map, const std::string& name, HBIDI handle) {
  return map.Insert(name, PortRecord{handle});
}

bool FindPortHandle(const PortNameMap& map, const std::string& name, HBIDI* handle) {
  const PortNameMap::Entry* entry = map.Find(name);
  if (entry == nullptr) return false;
  // A null pointer makes this a plain presence test; on a miss the caller's value stays untouched.
  if (handle != nullptr) *handle = entry->value.hBidi;
  return true;
}

bool PortHandleInUse(const PortNameMap& map, HBIDI handle) {
  for (const PortNameMap::Entry& entry : map.Entries()) {
    if (entry.value.hBidi == handle) return true;
  }
  return false;
}

std::vector<std::string> PortNames(const PortNameMap& map) {
  const PortNameMap::View all = map.Entries();
  std::vector<std::string> names;
  names.reserve(all.size());
  for (const PortNameMap::Entry& entry : all) names.push_back(entry.key);
  return names;
}

std::vector<UsbPrinter*> PrintersInKeyOrder() {
  const HbidiMap::View all = devHbidiMap.Entries();
  std::vector<UsbPrinter*> printers;
  printers.reserve(all.size());
  for (const HbidiMap::Entry& entry : all) printers.push_back(entry.value);
  return printers;
}

void FreePortRecords(PortNameMap& map) { map.Clear(); }

void FreePrinterSnapshots() { devHbidiMap.Clear(); }

}  // namespace qen
