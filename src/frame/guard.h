// The exception guard of the substantial exports: C++ exceptions and processor
// faults (an access violation from a bad host pointer) inside the body are
// caught, logged as "<stamp><export> Exception", and turned into the export's
// fixed result. Locks that the body held when a fault passed through it are
// released, so the module stays usable.
#pragma once

#if defined(__GLIBCXX__) && !defined(_WIN32)
#include <cxxabi.h>
#define QEN_RETHROW_FORCED_UNWIND \
  catch (abi::__forced_unwind&) { throw; }
#else
#define QEN_RETHROW_FORCED_UNWIND
#endif

#include "frame/locks.h"
#include "platform/fault.h"

namespace qen {

// Logs the guard's line, e.g. "%s.%uNetOpen Exception\n", when logging is on.
void LogGuardException(const char* format);

template <typename R, typename Body>
R Guarded(const char* exceptionFormat, R faultResult, Body&& body) {
  const size_t heldBefore = HeldLockDepth();
  plat::FaultScope scope;
  if (PLAT_FAULT_CATCH_POINT(scope) == 0) {
    try {
      return body();
    }
    QEN_RETHROW_FORCED_UNWIND
    catch (...) {
    }
  }
  ReleaseHeldLocksAbove(heldBefore);
  LogGuardException(exceptionFormat);
  return faultResult;
}

template <typename Body>
void GuardedVoid(const char* exceptionFormat, Body&& body) {
  const size_t heldBefore = HeldLockDepth();
  plat::FaultScope scope;
  if (PLAT_FAULT_CATCH_POINT(scope) == 0) {
    try {
      body();
      return;
    }
    QEN_RETHROW_FORCED_UNWIND
    catch (...) {
    }
  }
  ReleaseHeldLocksAbove(heldBefore);
  LogGuardException(exceptionFormat);
}

}  // namespace qen
