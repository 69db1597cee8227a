// The exception guard of the substantial exports: C++ exceptions and processor
// faults (an access violation from a bad host pointer) inside the body are
// caught, logged as "<stamp><export> Exception", and turned into the export's
// fixed result. Locks that the body held when a fault passed through it are
// released, so the module stays usable.
//
// The fault scope is the first thing the guard sets up: everything else it
// does, the look at the thread's held-lock list included (which may reach
// per-thread state that is made on first use), runs inside the scope.
#pragma once

#include <cstddef>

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

// The held-lock depth before the body ran, when the guard could not learn it:
// then no lock is released after a fault, rather than locks of outer frames.
constexpr size_t kUnknownLockDepth = static_cast<size_t>(-1);

// Logs the guard's line, e.g. "%s.%uNetOpen Exception\n", when logging is on.
void LogGuardException(const char* format);

// After a caught fault or exception: releases the locks taken above
// `heldBefore`, forgets a discovery run the fault left (one that began deeper
// on the stack than `guardFrame`, an address in the guard's frame), and logs
// the guard's line. Runs in a fault scope of its own; a fault or exception
// there ends the recovery, and the export still returns.
void RecoverFromFault(size_t heldBefore, const char* exceptionFormat,
                      const volatile void* guardFrame);

template <typename R, typename Body>
R Guarded(const char* exceptionFormat, R faultResult, Body&& body) {
  // Written between the catch point and a possible jump back to it.
  volatile size_t heldBefore = kUnknownLockDepth;
  {
    plat::FaultScope scope;
    if (PLAT_FAULT_CATCH_POINT(scope) == 0) {
      try {
        heldBefore = HeldLockDepth();
        return body();
      }
      QEN_RETHROW_FORCED_UNWIND
      catch (...) {
      }
    }
  }
  RecoverFromFault(heldBefore, exceptionFormat, &heldBefore);
  return faultResult;
}

template <typename Body>
void GuardedVoid(const char* exceptionFormat, Body&& body) {
  volatile size_t heldBefore = kUnknownLockDepth;
  {
    plat::FaultScope scope;
    if (PLAT_FAULT_CATCH_POINT(scope) == 0) {
      try {
        heldBefore = HeldLockDepth();
        body();
        return;
      }
      QEN_RETHROW_FORCED_UNWIND
      catch (...) {
      }
    }
  }
  RecoverFromFault(heldBefore, exceptionFormat, &heldBefore);
}

}  // namespace qen
