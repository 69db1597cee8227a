/*
 * Cleans up after a caught fault in a fixed order: locks, discovery run, log line; a failing step
 * skips those after it.
 */
#include "frame/guard.h"

#include "discovery/usb_enumerator.h"
#include "frame/log.h"

namespace qen {

void LogGuardException(const char* format) {
  if (!log::On()) return;
  const log::Stamp stamp = log::Now();
  // The stamp fills the leading "%s.%u", so the format can take no further arguments.
  log::Logf(log::kTrace, format, stamp.text, stamp.millis);
}

void RecoverFromFault(size_t heldBefore, const char* exceptionFormat,
                      const volatile void* guardFrame) {
  plat::FaultScope scope;
  if (PLAT_FAULT_CATCH_POINT(scope) != 0) return;
  try {
    if (heldBefore != kUnknownLockDepth) ReleaseHeldLocksAbove(heldBefore);
    ForgetDiscoveryRunsBelow(const_cast<const void*>(guardFrame));
    LogGuardException(exceptionFormat);
  }
  QEN_RETHROW_FORCED_UNWIND
  catch (...) {
  }
}

}  // namespace qen
