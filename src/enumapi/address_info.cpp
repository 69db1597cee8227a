// NetGetSpecificAddr and NetGetInfo: the host's questions about a printer it
// knows by its handle.
#include <algorithm>
#include <cstring>
#include <string>

#include "discovery/usb_enumerator.h"
#include "enumapi/os_check.h"
#include "frame/export.h"
#include "frame/guard.h"
#include "frame/locks.h"
#include "frame/log.h"
#include "frame/printer_registry.h"
#include "frame/usb_printer.h"

namespace qen {
namespace {

uint32_t NetGetSpecificAddrBody(HBIDI handle, uint8_t* pAddr) {
  QEN_LOG_STAMPED("%s.%u Got NetEnumSpecificAddr with HBIDI: %d \n", handle);
  // Discovery comes before the lookup, so a printer it registers now can already be found by its
  // handle. It also comes before the lock, so the device walk does not run while this function
  // holds the map's mutex.
  RunGlobalEnumeration();

  MutexLock hold(hmtxDevHbidiMap);
  // When the mutex is not obtained the handle is not looked up, and the caller gets the same
  // NET_FAIL as for an unknown handle.
  UsbPrinter* printer = hold.Held() ? validateBidiHandle(handle) : nullptr;
  if (printer == nullptr) return NET_FAIL;

  // Only USB_struct.szPortName is written: at most 80 bytes, no terminating
  // zero, the rest of the field as the host had it.
  const std::string name = printer->GetHostPortName();
  // A 12-character name writes 12 bytes, a 95-character one is cut to its first 80.
  const size_t n = std::min<size_t>(name.size(), QEN_ADDR_USB_PORTNAME_SIZE);
  std::memcpy(pAddr + QEN_ADDR_USB_PORTNAME_OFFSET, name.data(), n);
  QEN_LOG_STAMPED(
      "%s.%u Got NetEnumSpecificAddr with HBIDI: %d filling the pAddr->USB_struct.szPortName "
      "as: %s \n",
      handle, name.substr(0, n).c_str());
  hold.Release();
  QEN_LOG("Got NetGetSpecificAddr -  returning NET_OKAY");
  return NET_OKAY;
}

// The handle is only logged, so the answer depends on the system and the type alone. The system
// test comes first: on an unsupported one even type 1 gives NET_FAIL.
uint16_t NetGetInfoBody(HBIDI handle, uint16_t type) {
  QEN_LOG_STAMPED("%s.%u Got NetGetInfo with HBIDI:%d \n", handle);
  if (!IsSupportedOs()) {
    QEN_LOG(
        "USB32DLL: NetGetInfo() - The OS is not Win2000 or later version, NOT ENUMERATING "
        "returning NET_FAIL");
    return NET_FAIL;
  }
  if (type == 1) {
    QEN_LOG_STAMPED(
        "%s.%u NetGetInfo(): Returning NET_OKAY, as we no longer enumerate any custom ports \n");
    return NET_OKAY;
  }
  QEN_LOG_STAMPED("%s.%u NetGetInfo(): Returning NET_FAIL for other \"type\"\n");
  return NET_FAIL;
}

}  // namespace
}  // namespace qen

QEN_EXPORT uint32_t QEN_CALL NetGetSpecificAddr(uint32_t hBidi, uint8_t* pAddr) {
  return qen::Guarded<uint32_t>("%s.%uNetGetSpecificAddr Exception\n", NET_OKAY, [&] {
    return qen::NetGetSpecificAddrBody(static_cast<qen::HBIDI>(hBidi), pAddr);
  });
}

QEN_EXPORT uint16_t QEN_CALL NetGetInfo(uint32_t hBidi, uint32_t type, uint32_t, uint32_t,
                                        uint32_t) {
  return qen::Guarded<uint16_t>("%s.%uNetGetInfo Exception\n", NET_OKAY, [&] {
    // Only the low 16 bits of the type count: 0x10001 is handled as 1.
    return qen::NetGetInfoBody(static_cast<qen::HBIDI>(hBidi), static_cast<uint16_t>(type));
  });
}
