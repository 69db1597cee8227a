// NetOpen: look a printer up, record the host's callback for unsolicited
// packets and clear the printer's released flag.
#include "frame/export.h"
#include "frame/guard.h"
#include "frame/log.h"
#include "frame/printer_registry.h"
#include "frame/usb_printer.h"

namespace qen {
namespace {

uint32_t NetOpenBody(HBIDI handle, QEN_PACKET_CALLBACK callBack) {
  QEN_LOG_STAMPED("%s.%u Got NetOpen with HBIDI:%d, callBack:%d", handle,
                  static_cast<int>(reinterpret_cast<intptr_t>(callBack)));
  QEN_LOG("Got NetOpen()");

  UsbPrinter* printer = LookUpPrinter(handle);
  if (printer == nullptr) {
    QEN_LOG("Got NetOpen - Could not validateBidiHandle, returning NET_FAIL");
    return NET_FAIL;
  }
  // The printer object lives until the module is unloaded, so it is used
  // after the mutex is released.
  printer->ioFactory.pfnCallBack.store(callBack);
  QEN_LOG_STAMPED("%s.%u NetOpen(): set pfnCallBack to:%d  \n",
                  static_cast<int>(reinterpret_cast<intptr_t>(callBack)));
  printer->ioFactory.released.store(0);
  QEN_LOG("Got NetOpen() - returning NET_OKAY");
  return NET_OKAY;
}

}  // namespace
}  // namespace qen

QEN_EXPORT uint32_t QEN_CALL NetOpen(uint32_t hBidi, QEN_PACKET_CALLBACK callBack) {
  return qen::Guarded<uint32_t>("%s.%uNetOpen Exception\n", NET_OKAY, [&] {
    return qen::NetOpenBody(static_cast<qen::HBIDI>(hBidi), callBack);
  });
}
