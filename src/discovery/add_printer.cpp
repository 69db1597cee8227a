#include "discovery/add_printer.h"

#include <atomic>

#include "discovery/known_printer.h"
#include "discovery/printer_store.h"
#include "frame/locks.h"
#include "platform/registry.h"

namespace qen {
namespace {

// 1000 at every load (the module's statics are built afresh), so the first
// handle given is 1001.
std::atomic<uint16_t> g_handleCounter{1000};

constexpr uint32_t kHandleCount = 65535;  // every handle but 0

bool HandleInUse(HBIDI handle) {
  return PortHandleInUse(RegPortNameMap, handle) || validateBidiHandle(handle) != nullptr;
}

// Names that cannot be a single subkey of Ports: too long for the path buffer,
// or holding a backslash, which would make the name a path of several keys.
bool FitsPortsKey(const std::string& portName) {
  const size_t prefix = sizeof kPortsKey - 1 + 1;  // the key and the backslash
  if (prefix + portName.size() > kPortKeyPathMax) return false;
  return portName.find('\\') == std::string::npos;
}

}  // namespace

HBIDI NextHandle(uint16_t& counter, const std::function<bool(HBIDI)>& inUse) {
  for (uint32_t tries = 0; tries < kHandleCount; ++tries) {
    ++counter;
    if (counter == 0) ++counter;
    if (!inUse(counter)) return counter;
  }
  return 0;
}

int32_t WritePortHandle(const std::string& portName, HBIDI handle) {
  if (!FitsPortsKey(portName)) return 1;
  const std::string path = std::string(kPortsKey) + "\\" + portName;
  plat::RegKey key = nullptr;
  bool created = false;
  if (plat::RegistryCreate(plat::kHklm, path.c_str(), plat::kKeyAllAccess, &key, &created) != 0) {
    return 1;
  }
  if (created) {
    const uint32_t value = handle;  // the handle in the low 16 bits, zero above
    plat::RegistrySetValue(key, kHbidiValue, plat::kRegDword, &value, sizeof value);
  }
  plat::RegistryClose(key);
  InsertPortRecord(RegPortNameMap, portName, handle);
  return 0;
}

int32_t AddPrinter(std::unique_ptr<UsbPrinter> printer) {
  // The port name first, with no lock held: for a printer built without a
  // serial number it reads the USB descriptors over the control pipe, and a
  // failing pipe makes OpenUsbHandle ask for discovery. While a descriptor
  // request fails the name is not settled: the printer is not registered, and
  // the next run meets it again.
  const std::string portName = printer->PortName();
  if (!printer->SerialNumberKnown()) return 0;

  // One registration at a time, so that two discovery runs on different
  // threads cannot give one port two handles, nor take one printer for two.
  // hmtxRegPortNameMap guards the map whose contents decide the handle;
  // inside, only the maps' own operations, the registry and the filtered open
  // of a registered printer's old path are called, never discovery or another
  // registry mutex. Without the mutex (its creation failed) registration goes
  // on unserialised.
  MutexLock hold(hmtxRegPortNameMap);

  // Found again: the printer stays as it is, or, plugged in again under a new
  // path, takes that path. The new object is not used.
  const std::string symbName = printer->GetSymbName();
  const Sighting seen = Recognise(portName, symbName);
  if (seen.kind == Sighting::Kind::Known) return 0;
  if (seen.kind == Sighting::Kind::Moved) {
    seen.printer->MoveToPath(symbName);
    return 0;
  }

  // A further printer of the same name gets the first name of its own free.
  std::string name = portName;
  for (unsigned n = 2; seen.kind == Sighting::Kind::Further; ++n) {
    name = FurtherPrinterName(portName, n);
    if (!FindPortHandle(devPortNameMap, name, nullptr)) break;
  }
  printer->SetRegisteredPortName(name);

  // Reuse the handle this process recorded for the port, or take a new one.
  HBIDI handle = 0;
  FindPortHandle(RegPortNameMap, name, &handle);
  if (handle == 0) {
    uint16_t counter = g_handleCounter.load();
    handle = NextHandle(counter, HandleInUse);
    g_handleCounter.store(counter);
    if (handle == 0) return 0;  // every handle is taken: the printer stays unknown
  }
  printer->hBidi = handle;

  // The printer goes into devHbidiMap before its port goes into
  // devPortNameMap: a thread that finds the port name then always finds the
  // printer of its handle.
  UsbPrinter* kept = printer.get();
  if (!InsertPrinter(handle, kept)) return 0;  // another printer holds the handle
  KeepPrinter(std::move(printer));
  InsertPortRecord(devPortNameMap, name, handle);
  HBIDI recorded = 0;
  if (!FindPortHandle(RegPortNameMap, name, &recorded)) WritePortHandle(name, handle);
  return 0;
}

}  // namespace qen
