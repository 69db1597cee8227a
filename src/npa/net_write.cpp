// NetWrite: everything the host sends to a printer.
#include "frame/export.h"
#include "frame/guard.h"
#include "frame/log.h"
#include "frame/printer_registry.h"
#include "platform/clock.h"

namespace qen {
namespace {

uint32_t NetWriteBody(HBIDI handle, uint8_t* data, uint16_t lenData, uint8_t* resBuf,
                      uint16_t* resBufLen, uint32_t function, uint16_t* status) {
  if (log::On()) {
    const log::Stamp stamp = log::Now();
    log::Logf(log::kTrace,
              "\n\n%s.%u  NetWrite called with HBIDI:%d, lenData:%d, Function:%x resBufLen:%d, "
              "*Status=%d",
              stamp.text, stamp.millis, handle, lenData, function,
              resBufLen != nullptr ? *resBufLen : 0, status != nullptr ? *status : 0);
  }

  UsbPrinter* printer = LookUpPrinter(handle);
  if (printer == nullptr) {
    QEN_LOG("Got NetWrite() - Could not validateBidiHandle, returning NET_FAIL");
    return NET_FAIL;
  }
  // The request paths come with NPA messaging.
  return NET_FAIL;
}

}  // namespace
}  // namespace qen

QEN_EXPORT uint32_t QEN_CALL NetWrite(uint32_t hBidi, uint8_t* data, uint32_t lenData,
                                      uint8_t* resBuf, uint16_t* resBufLen, uint32_t Function,
                                      uint16_t* Status) {
  return qen::Guarded<uint32_t>("%s.%uNetWrite Exception\n", NET_FAIL, [&] {
    return qen::NetWriteBody(static_cast<qen::HBIDI>(hBidi), data,
                             static_cast<uint16_t>(lenData), resBuf, resBufLen, Function, Status);
  });
}
