#include "frame/shutdown.h"

#include "frame/export.h"
#include "frame/guard.h"
#include "frame/locks.h"
#include "frame/log.h"
#include "frame/module_state.h"
#include "frame/usb_printer.h"
#include "platform/clock.h"
#include "platform/kernel.h"

namespace qen {

bool setThreadToShutdown(HBIDI handle, bool clearCallback) {
  const int tid = static_cast<int>(plat::CurrentThreadId());
  const uint32_t start = plat::TickCount();
  auto elapsed = [start] { return static_cast<int>(plat::TickCount() - start); };

  log::LogSingleLinef("%d setThreadToShutdown(%d): Entering, waitFor hmtxDevHbidiMap", tid,
                      handle);
  MutexLock hold(hmtxDevHbidiMap, 7000);
  if (!hold.Held()) {
    log::LogSingleLinef("%d %s Totaltime=%d mil sec, rc=false.", tid,
                        "setThreadToShutdown(): Error hmtxDevHbidiMap WAIT_TIMEOUT 7 sec,",
                        elapsed());
    return false;
  }
  UsbPrinter* printer = validateBidiHandle(handle);
  if (printer == nullptr) {
    hold.Release();
    log::LogSingleLinef("%d setThreadToShutdown(%d): %s Totaltime=%d mil sec, rc=true.", tid,
                        handle, "Exit id not found in devHbidiMap", elapsed());
    return true;
  }
  if (printer->ioFactory.hReadThread.load() == nullptr) {
    hold.Release();
    log::LogSingleLinef("%d %s Totaltime=%d mil sec, rc=true.", tid,
                        "setThreadToShutdown(): Exit readThread == NULL", elapsed());
    return true;
  }
  // Only the read thread sets hReadThread, and it comes with NPA messaging,
  // together with the loop-back stop request that belongs here.
  hold.Release();
  return true;
}

void NetShutdownBody() {
  g_netShutdownCalled.store(1);
  g_dllProcessDetach.store(1);

  MutexLock hold(hmtxDevHbidiMap, 500);
  if (!hold.Held()) {
    QEN_LOG("NetShutdown(): WaitForSingelObject hmtxDevHbidiMap rc=WAIT_TIMEOUT");
  }
  // The walk over the printers in key order. Stopping each printer's read
  // thread and releasing its queue come with the read thread (NPA messaging);
  // until then no printer has either.
  for (UsbPrinter* printer : PrintersInKeyOrder()) {
    (void)printer;
  }
}

}  // namespace qen

QEN_EXPORT void QEN_CALL NetClose(uint32_t hBidi) {
  qen::GuardedVoid("%s.%uNetClose Exception\n", [&] {
    const qen::HBIDI handle = static_cast<qen::HBIDI>(hBidi);
    qen::log::LogSingleLinef("Got NetClose(%d):", handle);
    qen::setThreadToShutdown(handle, true);
    qen::log::LogSingleLinef("NetClose(%d): exit", handle);
  });
}

QEN_EXPORT void QEN_CALL NetShutdown(void) {
  qen::GuardedVoid("%s.%uNetShutdown Exception\n", [] { qen::NetShutdownBody(); });
}
