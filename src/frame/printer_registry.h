// The printer registry: three ordered maps with one mutex each. Entries are
// never erased or re-pointed while the module runs, so a printer pointer taken
// from a map stays usable after the map's mutex is released.
//
// Besides the three documented mutexes, one small innermost lock protects the
// maps' structure while discovery inserts and other threads look up. It is
// held only inside a single insert, lookup or walk copy, never across a call,
// so it cannot take part in a deadlock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"

namespace qen {

using HBIDI = uint16_t;
class UsbPrinter;

struct PortRecord {
  HBIDI hBidi;       // 0: no handle assigned yet
  std::string name;  // the same text as the entry's key
};

using HbidiMap = std::map<HBIDI, UsbPrinter*>;
using PortNameMap = std::map<std::string, std::unique_ptr<PortRecord>>;

// Static objects, built before attach in this order (see module_state.cpp).
extern HbidiMap devHbidiMap;
extern PortNameMap devPortNameMap;
extern PortNameMap RegPortNameMap;

// Created at process attach, closed at process detach.
extern plat::Handle hmtxDevHbidiMap;
extern plat::Handle hmtxDevPortNameMap;
extern plat::Handle hmtxRegPortNameMap;

// The printer of a handle, or null. The caller holds hmtxDevHbidiMap (the read
// thread holds hmtxDevPortNameMap instead).
UsbPrinter* validateBidiHandle(HBIDI handle);

// validateBidiHandle with hmtxDevHbidiMap held for the lookup only. Null also
// when the mutex could not be had: the registry is not used without its lock.
UsbPrinter* LookUpPrinter(HBIDI handle);

// Insertions keep an existing entry: false when the key was present.
bool InsertPrinter(HBIDI handle, UsbPrinter* printer);
bool InsertPortRecord(PortNameMap& map, const std::string& name, HBIDI handle);

// The record's handle of a port name; false when the name is not in the map.
bool FindPortHandle(const PortNameMap& map, const std::string& name, HBIDI* handle);
// Whether any record of the map carries the handle.
bool PortHandleInUse(const PortNameMap& map, HBIDI handle);

// Copies for walks in key order.
std::vector<std::string> PortNames(const PortNameMap& map);
std::vector<UsbPrinter*> PrintersInKeyOrder();

// Process detach: frees every record of the map; the nodes stay until the
// map's static destructor runs.
void FreePortRecords(PortNameMap& map);

}  // namespace qen
