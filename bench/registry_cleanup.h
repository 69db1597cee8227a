// Benchmarks share one process and the module's registry maps: each leaves
// them empty, as process detach does, so that the next one can enter its
// printers under the same handles.
#pragma once

#include "discovery/printer_store.h"
#include "frame/printer_registry.h"

namespace benchsupport {

inline void ForgetEveryPrinter() {
  qen::FreePrinterSnapshots();
  qen::FreePortRecords(qen::devPortNameMap);
  qen::FreePortRecords(qen::RegPortNameMap);
  qen::FreeKeptPrinters();
}

}  // namespace benchsupport
