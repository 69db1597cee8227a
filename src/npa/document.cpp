// The document bracket (NetStartDoc, NetEndDoc) and the device ID query.
#include <cstring>
#include <string>

#include "discovery/printer_class.h"
#include "frame/export.h"
#include "frame/guard.h"
#include "frame/locks.h"
#include "frame/log.h"
#include "frame/printer_registry.h"
#include "frame/usb_printer.h"
#include "npa/packet.h"
#include "npa/packet_writer.h"
#include "platform/kernel.h"

namespace qen {
namespace {

// Looks the handle up and writes to the printer while holding hmtxDevHbidiMap, so the lock order
// here is hmtxDevHbidiMap first, then the hmtxWrite taken inside WriteOnce. A mutex that could not
// be had is treated like an unknown handle.
void NetStartDocBody(HBIDI handle) {
  QEN_LOG_STAMPED("%s.%u Got NetStartDoc with HBIDI:%d \n", handle);
  MutexLock hold(hmtxDevHbidiMap);
  UsbPrinter* printer = hold.Held() ? validateBidiHandle(handle) : nullptr;
  if (printer == nullptr) {
    QEN_LOG("Got NetStartDoc - Could not validateBidiHandle");
    return;
  }
  // Set before the printer class is tested and before the write, so the state is 2 even for
  // printers that get no packet and when the write fails.
  printer->documentState = 2;
  if (isCPDPrinter(*printer) || isFormsPrinter(*printer)) return;
  uint32_t written = 0;
  if (WriteOnce(printer->ioFactory, START_NPA_MODE, kStartNpaModeLength, &written)) {
    QEN_LOG_STAMPED("%s.%u NetStartDoc[%d]:  wrote NPA cmd to set NPA_MODE ON  \n", handle);
  } else {
    QEN_LOG_STAMPED("%s.%u NetStartDoc[%d]:  failed to write NPA cmd to set NPA_MODE ON, eror:%d  \n",
                    handle, static_cast<int>(plat::LastError()));
  }
}

// Changes the recorded state only: nothing is sent to the printer to take back the NPA mode that
// NetStartDocBody switched on.
void NetEndDocBody(HBIDI handle) {
  QEN_LOG_STAMPED("%s.%u Got NetEndDoc with HBIDI:%d \n", handle);
  MutexLock hold(hmtxDevHbidiMap);
  UsbPrinter* printer = hold.Held() ? validateBidiHandle(handle) : nullptr;
  if (printer == nullptr) {
    QEN_LOG("Got NetEndDoc - Could not validateBidiHandle");
    return;
  }
  printer->documentState = 1;
}

// The usual use is two calls: one with a null buffer to learn the size, one with a buffer of that
// size. Both NET_FAIL exits leave *pSize and the buffer as they were.
uint32_t NetGetDeviceIDStringBody(HBIDI handle, char* buffer, uint32_t* pSize) {
  QEN_LOG_STAMPED("%s.%u Got NetGetDeviceIDString with HBIDI:%d \n", handle);
  MutexLock hold(hmtxDevHbidiMap);
  UsbPrinter* printer = hold.Held() ? validateBidiHandle(handle) : nullptr;
  if (printer == nullptr) {
    hold.Release();
    QEN_LOG("Got NetGetDeviceIDString - Could not validateBidiHandle, returning NET_FAIL");
    return NET_FAIL;
  }
  // A copy of its own, so the caller's buffer can be filled after the mutex is released.
  const std::string text = printer->DeviceIdString();
  hold.Release();
  const uint32_t len = static_cast<uint32_t>(text.size());
  // Counts the terminator: a text of 40 characters requires 41 bytes.
  const uint32_t required = len + 1;

  if (len == 0) {
    QEN_LOG("Got NetGetDeviceIDString - empty deviceIDString, returning NET_FAIL");
    return NET_FAIL;
  }
  if (buffer == nullptr) {
    QEN_LOG("Got NetGetDeviceIDString with NULL Buffer");
    *pSize = required;
    QEN_LOG(
        "Got NetGetDeviceIDString will NULL buffer, set the required buffer size, returning "
        "NET_OKAY");
    return NET_OKAY;
  }
  if (*pSize < required) {
    // A short buffer gets a cut, terminated text and the size it should have.
    QEN_LOG("Got NetGetDeviceIDString with less Buffer size");
    // With a text of 40 characters and *pSize 10, 9 characters are copied, the terminator goes to
    // index 9 and *pSize becomes 41. With *pSize 0 the buffer is not touched, and the test also
    // keeps *pSize - 1 from wrapping round.
    if (*pSize >= 1) {
      std::memcpy(buffer, text.data(), *pSize - 1);
      buffer[*pSize - 1] = '\0';
    }
    *pSize = required;
    QEN_LOG(
        "Got NetGetDeviceIDString will less buffer, copies lesser stuff and  set the required "
        "buffer size, returning NET_OKAY");
    // The result is the same as for a full copy; a caller notices the cut only by finding *pSize
    // larger than the size it passed in.
    return NET_OKAY;
  }
  QEN_LOG("Got NetGetDeviceIDString with nonNULL buffer - going to call GetDeviceIDString()");
  std::memcpy(buffer, text.data(), len);
  buffer[len] = '\0';
  *pSize = required;
  QEN_LOG("Got NetGetDeviceIDString - success, returning NET_OKAY");
  return NET_OKAY;
}

}  // namespace
}  // namespace qen

// The second argument is accepted for the signature and ignored.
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
