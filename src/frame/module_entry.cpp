// Module entry as the loader sees it: process attach brings up the log and the
// registry mutexes, process detach stops device work, frees the port records,
// closes the mutexes and flushes the log.
#include <cstdint>

#include "discovery/printer_store.h"
#include "discovery/usb_enumerator.h"
#include "frame/export.h"
#include "frame/locks.h"
#include "frame/log.h"
#include "frame/module_state.h"
#include "frame/module_threads.h"
#include "frame/printer_registry.h"
#include "frame/shutdown.h"
#include "platform/kernel.h"

namespace qen {
namespace {

constexpr uint32_t kProcessDetach = 0;
constexpr uint32_t kProcessAttach = 1;

// Creates the mutex unless an earlier one of the three failed; a failure goes
// to the debugger output only.
bool CreateRegistryMutex(plat::Handle& member, const char* failureText, bool go) {
  if (!go) return false;
  member = plat::CreateMutexObject();
  if (member != nullptr) return true;
  log::DebugPrintf(failureText, static_cast<int>(plat::LastError()));
  return false;
}

void InitializeUSBDLL() {
  StartHeldLockTracking();
  log::ReadLevel();
  if (log::On() && log::Start()) {
    log::LogMessage(log::kTrace, "QENUSB32.DLL started ", nullptr);
    log::LogMessage(log::kTrace, "Got InitializeUSBDLL ", nullptr);
  }

  bool go = CreateRegistryMutex(
      hmtxDevHbidiMap, "USB32DLL: CreateMutex()  for hmtxDevHbidiMap failed with LastError:%d\n",
      true);
  go = CreateRegistryMutex(
      hmtxDevPortNameMap,
      "USB32DLL: CreateMutex()  for hmtxDevPortNameMap failed with LastError:%d\n", go);
  CreateRegistryMutex(hmtxRegPortNameMap,
                      "USB32DLL: CreateMutex()  for hmtxRegPortNameMap failed with LastError:%d\n",
                      go);

  if (log::On()) {
    log::LogMessage(log::kTrace, "InitializeUSBDLL(): returning TRUE ", nullptr);
    log::LogMessage(log::kTrace,
                    "Gotten DLL_PROCESS_ATTACH and HAD CALLED InitializeUSBDLL() already",
                    nullptr);
  }
}

// Detach, for each port map: free the port records of the map under its mutex,
// then close the mutex.
void FreePortMap(PortNameMap& map, plat::Handle& mutex, const char* closedFormat,
                 const char* errorFormat) {
  if (mutex == nullptr) {
    // The mutex was never created; nothing else runs now, so the records can
    // be freed without it.
    FreePortRecords(map);
    return;
  }
  plat::WaitForObject(mutex, plat::kInfinite);
  FreePortRecords(map);
  plat::ReleaseMutexObject(mutex);
  const plat::Handle handle = mutex;
  if (plat::CloseObject(handle)) {
    QEN_LOG(closedFormat, log::HandleNumber(handle));
  } else {
    QEN_LOG(errorFormat, static_cast<int>(plat::LastError()),
            log::HandleNumber(handle));
  }
  mutex = nullptr;
}

void ProcessDetach() {
  QEN_LOG_STAMPED("%s.%uGot DLL_PROCESS_DETACH  \n");

  // Through the export, so that a fault inside the shutdown walk is caught and
  // logged as in any export, and detach goes on.
  if (g_netShutdownCalled.load() == 0) NetShutdown();

  if (log::On()) {
    log::DebugPrintf("USB32DLL: Got DLL_PROCESS_DETACH - 2 - Cleaning up devHbidiMap \n");
  }
  if (hmtxDevHbidiMap != nullptr) {
    const plat::Handle handle = hmtxDevHbidiMap;
    if (plat::CloseObject(handle)) {
      QEN_LOG("DLL_PROCESS_DETACH, closed handle:%d, to hmtxDevHbidiMap\n",
              log::HandleNumber(handle));
    } else {
      QEN_LOG("DLL_PROCESS_DETACH: error:%d closing handle:%d, to hmtxDevHbidiMap\n",
              static_cast<int>(plat::LastError()),
              log::HandleNumber(handle));
    }
    hmtxDevHbidiMap = nullptr;
  }
  // The map's snapshots go; the printers they point to are freed below, with
  // the other kept printers.
  FreePrinterSnapshots();

  if (log::On()) {
    log::DebugPrintf("USB32DLL: Got DLL_PROCESS_DETACH - 3 - Cleaning up devPortNameMap \n");
  }
  FreePortMap(devPortNameMap, hmtxDevPortNameMap,
              "while DLL_PROCESS_DETACH, closed handle:%d, to hmtxDevPortNameMap \n",
              "while DLL_PROCESS_DETACH, error:%d closing handle:%d, to hmtxDevPortNameMap \n");

  if (log::On()) {
    log::DebugPrintf("USB32DLL: Got DLL_PROCESS_DETACH - 4 - Cleaning up RegPortNameMap \n");
  }
  FreePortMap(RegPortNameMap, hmtxRegPortNameMap,
              "while DLL_PROCESS_DETACH, closed handle:%d, to hmtxRegPortNameMap \n",
              "while DLL_PROCESS_DETACH, error:%d closing handle:%d, to hmtxRegPortNameMap \n");

  // The printer objects the maps pointed to, with their channels, once
  // shutdown has stopped every read thread that used them; a thread that could
  // not be stopped may still use its printer, so then they are kept (and the
  // log says so).
  if (EveryReadThreadStopped()) FreeKeptPrinters();

  QEN_LOG_STAMPED("%s.%u DLL_PROCESS_DETACH returning TRUE  \n");

  log::StopWriterAndFlush();
  // The module is unmapped when detach returns: no thread of it may be left
  // with an instruction of it to run.
  EndEveryModuleThread();

  if (log::On()) log::DebugPrintf("USB32DLL: DLL_PROCESS_DETACH returning TRUE\n");
  StopDiscoveryRunTracking();
  // Last: the log writer, which takes the log mutex, has ended.
  StopHeldLockTracking();
}

}  // namespace
}  // namespace qen

QEN_EXPORT int32_t QEN_CALL DllMain(void* instance, uint32_t reason, void* reserved) {
  if (reason == qen::kProcessAttach) {
    qen::InitializeUSBDLL();
  } else if (reason == qen::kProcessDetach) {
    qen::ProcessDetach();
  }
  return 1;
}
