// The eight exports that do no real work. None of them takes a lock, touches
// the printer registry or needs the exception guard.
#include "frame/export.h"
#include "frame/log.h"

QEN_EXPORT uint32_t QEN_CALL NetEnumByUNC(uint32_t, uint32_t) {
  if (qen::log::On()) {
    qen::log::LogMessage(qen::log::kTrace,
                         "Got and not presently supported - returning NET_OKAY from NetEnumbyUNC()",
                         nullptr);
  }
  return NET_OKAY;
}

QEN_EXPORT uint32_t QEN_CALL NetIsAdmin(void) { return 1; }

QEN_EXPORT uint32_t QEN_CALL NetIsQueueAdmin(uint32_t) { return 1; }

QEN_EXPORT uint16_t QEN_CALL NetGetVersion(void) { return 0x0102; }

QEN_EXPORT uint16_t QEN_CALL NetSetInfo(uint32_t, uint32_t, uint32_t, uint32_t) {
  return NET_OKAY;
}

QEN_EXPORT uint16_t QEN_CALL NetExchangeInfo(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                             uint32_t, uint32_t) {
  return NET_OKAY;
}

// The callback that matters is the one given to NetOpen; this one is not kept.
QEN_EXPORT uint16_t QEN_CALL NetRegisterCallback(void*) { return NET_OKAY; }

QEN_EXPORT void QEN_CALL NetUnregisterCallback(void) {}
