// A small DLL linked like QEN2KUSB.dll (static runtime, the same runtime
// replacements) whose export throws and catches C++ exceptions, so that a test
// host can load it many times and throw on many threads: the exception
// handling of such a DLL must give back its TLS index at every unload.
#include <windows.h>

#include <exception>
#include <stdexcept>

#include "platform/win32/runtime/exception_globals.h"

namespace {

// Counts, in its destructor, the exceptions in flight (the runtime's
// per-thread record) while one passes through.
struct InFlightProbe {
  int* seen;
  ~InFlightProbe() { *seen = std::uncaught_exceptions(); }
};

[[noreturn]] void ThrowFrom(int depth, int* inFlight) {
  InFlightProbe probe{inFlight};
  if (depth > 0) ThrowFrom(depth - 1, inFlight);
  throw std::runtime_error("thrown");
}

}  // namespace

// 1 when an exception thrown `depth` frames down was caught with its text, the
// destructors on the way saw it in flight, a second one thrown inside the
// handler was caught too, and nothing is in flight afterwards.
extern "C" __declspec(dllexport) int __stdcall ThrowAndCatch(int depth) {
  int inFlight = -1;
  bool first = false;
  bool nested = false;
  try {
    ThrowFrom(depth, &inFlight);
  } catch (const std::runtime_error& outer) {
    try {
      throw std::logic_error("inside the handler");
    } catch (const std::logic_error&) {
      nested = std::current_exception() != nullptr;
    }
    first = outer.what()[0] == 't';
  }
  return first && nested && inFlight == 1 && std::uncaught_exceptions() == 0 ? 1 : 0;
}

// The exception records claimed now (one per thread that threw and has not
// ended yet).
extern "C" __declspec(dllexport) unsigned __stdcall ExceptionRecordsInUse() {
  return static_cast<unsigned>(qenrt::ExceptionGlobalsInUse());
}
