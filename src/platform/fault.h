// Catching processor faults (an access violation from a bad pointer) and the
// other exceptions a thread can survive in a frame. Both backends leave alone,
// as if no scope existed, what a thread cannot survive or what belongs to a
// debugger: stack overflow; a heap or stack the runtime has found broken (it
// ends the process); breakpoints and single steps; and, on Windows, a broken
// handler chain and the debugger's notices (debug output, Ctrl+C, thread
// names). Each backend names its list.
//
//   plat::FaultScope scope;
//   if (PLAT_FAULT_CATCH_POINT(scope) == 0) { ...guarded work... }
//   else { ...a fault happened; we are back in this frame... }
//
// The scope must live in the frame that calls PLAT_FAULT_CATCH_POINT, and that
// frame must not return before the scope ends. A fault inside the guarded work
// returns to the catch point with a non-zero value; C++ destructors of the
// frames in between do not run. Faults outside every scope keep their usual
// effect. Scopes nest; each thread has its own.
#pragma once

#include <setjmp.h>

#include "platform/types.h"

namespace plat {

class FaultScope {
 public:
  FaultScope();
  ~FaultScope();
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;

#ifdef _WIN32
  // A structured-exception registration record on this frame's stack, linked
  // into the thread's handler chain. Must stay the first member.
  struct Registration {
    Registration* next;
    void* handler;
  };
  Registration registration;
  jmp_buf jump;
#else
  sigjmp_buf jump;
  FaultScope* outer;
#endif
};

}  // namespace plat

#ifdef _WIN32
#define PLAT_FAULT_CATCH_POINT(scope) setjmp((scope).jump)
#else
#define PLAT_FAULT_CATCH_POINT(scope) sigsetjmp((scope).jump, 1)
#endif
