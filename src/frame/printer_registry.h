// The printer registry: three ordered maps with one mutex each. Entries are
// never erased or re-pointed while the module runs, so a printer pointer taken
// from a map stays usable after the map's mutex is released.
//
// The maps' structure needs no lock of its own: each map is a SnapshotMap,
// whose lookups read an immutable snapshot and whose inserts publish the next
// one atomically. A lookup therefore never waits and never sees an insert half
// done, and a thread ended by force in the middle of either leaves no lock
// behind. The three documented mutexes keep their roles for the callers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/snapshot_map.h"
#include "platform/types.h"

namespace qen {

using HBIDI = uint16_t;
class UsbPrinter;

// What a port-name entry records (the name is the entry's key).
struct PortRecord {
  HBIDI hBidi;  // 0: no handle assigned yet
};

// Port-name keys order byte-wise unsigned, the shorter first when one is a
// prefix of the other, case-sensitive: the order of std::string.
using HbidiMap = SnapshotMap<HBIDI, UsbPrinter*>;
// Each entry holds its record by value: the snapshots own everything, and
// freeing them (FreePortRecords, or the map's destruction) frees the records.
using PortNameMap = SnapshotMap<std::string, PortRecord>;

// Static objects (see module_state.cpp).
extern HbidiMap devHbidiMap;
extern PortNameMap devPortNameMap;
extern PortNameMap RegPortNameMap;

// Created at process attach, closed at process detach.
extern plat::Handle hmtxDevHbidiMap;
extern plat::Handle hmtxDevPortNameMap;
extern plat::Handle hmtxRegPortNameMap;

// The printer of a handle, or null. The lookup itself takes no lock: callers
// hold hmtxDevHbidiMap where they need its order against other holders (the
// read thread holds hmtxDevPortNameMap instead), and the two lookups of every
// exchange, NetWrite's and the read thread's for each response, take none.
UsbPrinter* validateBidiHandle(HBIDI handle);

// validateBidiHandle with hmtxDevHbidiMap held for the lookup only. Null also
// when the mutex could not be had: the registry is not used without its lock.
UsbPrinter* LookUpPrinter(HBIDI handle);

// Insertions keep an existing entry: false when the key was present. Safe
// against inserts and lookups on other threads.
bool InsertPrinter(HBIDI handle, UsbPrinter* printer);
bool InsertPortRecord(PortNameMap& map, const std::string& name, HBIDI handle);

// The record's handle of a port name; false when the name is not in the map.
bool FindPortHandle(const PortNameMap& map, const std::string& name, HBIDI* handle);
// Whether any record of the map carries the handle.
bool PortHandleInUse(const PortNameMap& map, HBIDI handle);

// Copies for walks in key order.
std::vector<std::string> PortNames(const PortNameMap& map);
std::vector<UsbPrinter*> PrintersInKeyOrder();

// Process detach: frees every record of the map and its snapshots; the map is
// empty afterwards. No lookup of the map may run at the same time.
void FreePortRecords(PortNameMap& map);
// Process detach, once no thread of the module looks printers up any more:
// frees devHbidiMap's snapshots (not the printers); the map is empty afterwards.
void FreePrinterSnapshots();

}  // namespace qen
