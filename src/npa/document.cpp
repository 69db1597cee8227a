// The document bracket (NetStartDoc, NetEndDoc) and the device ID query.
#include "frame/export.h"
#include "frame/guard.h"
#include "frame/locks.h"
#include "frame/log.h"
#include "frame/printer_registry.h"

namespace qen {
namespace {

void NetStartDocBody(HBIDI handle) {
  QEN_LOG_STAMPED("%s.%u Got NetStartDoc with HBIDI:%d \n", handle);
  MutexLock hold(hmtxDevHbidiMap);
  UsbPrinter* printer = hold.Held() ? validateBidiHandle(handle) : nullptr;
  if (printer == nullptr) {
    QEN_LOG("Got NetStartDoc - Could not validateBidiHandle");
    return;
  }
  // The document state and the NPA-mode packet come with the printer object.
}

void NetEndDocBody(HBIDI handle) {
  QEN_LOG_STAMPED("%s.%u Got NetEndDoc with HBIDI:%d \n", handle);
  MutexLock hold(hmtxDevHbidiMap);
  UsbPrinter* printer = hold.Held() ? validateBidiHandle(handle) : nullptr;
  if (printer == nullptr) {
    QEN_LOG("Got NetEndDoc - Could not validateBidiHandle");
    return;
  }
}

uint32_t NetGetDeviceIDStringBody(HBIDI handle, char* buffer, uint32_t* pSize) {
  QEN_LOG_STAMPED("%s.%u Got NetGetDeviceIDString with HBIDI:%d \n", handle);
  MutexLock hold(hmtxDevHbidiMap);
  UsbPrinter* printer = hold.Held() ? validateBidiHandle(handle) : nullptr;
  if (printer == nullptr) {
    hold.Release();
    QEN_LOG("Got NetGetDeviceIDString - Could not validateBidiHandle, returning NET_FAIL");
    return NET_FAIL;
  }
  // Reading the text through the printer object comes with it.
  return NET_FAIL;
}

}  // namespace
}  // namespace qen

QEN_EXPORT void QEN_CALL NetStartDoc(uint32_t hBidi, uint32_t) {
  qen::GuardedVoid("%s.%uNetStartDoc Exception\n",
                   [&] { qen::NetStartDocBody(static_cast<qen::HBIDI>(hBidi)); });
}

QEN_EXPORT void QEN_CALL NetEndDoc(uint32_t hBidi) {
  qen::GuardedVoid("%s.%uNetEndDoc Exception\n",
                   [&] { qen::NetEndDocBody(static_cast<qen::HBIDI>(hBidi)); });
}

QEN_EXPORT uint32_t QEN_CALL NetGetDeviceIDString(uint32_t hBidi, char* buffer, uint32_t* pSize) {
  return qen::Guarded<uint32_t>("%s.%uNetGetDeviceIDString Exception\n", NET_OKAY, [&] {
    return qen::NetGetDeviceIDStringBody(static_cast<qen::HBIDI>(hBidi), buffer, pSize);
  });
}
