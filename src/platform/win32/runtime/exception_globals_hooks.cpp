// Hooks the DLL's exception-handling record into the C++ runtime and into the
// loader's thread notifications. Linked into the DLL only: defining these
// functions keeps the runtime's own versions (and its emulated thread_local,
// with the TLS index it never frees) out of the DLL.
#include <windows.h>

#include "platform/win32/runtime/exception_globals.h"

extern "C" {

void* __cxa_get_globals() { return qenrt::ThreadExceptionGlobals(); }
void* __cxa_get_globals_fast() { return qenrt::ThreadExceptionGlobals(); }

}  // extern "C"

namespace {

// Called by the loader for every thread that ends normally while the DLL is
// loaded (a TLS callback, like the runtime's own).
void NTAPI OnThreadNotification(void* /*module*/, DWORD reason, void* /*reserved*/) {
  if (reason == DLL_THREAD_DETACH) qenrt::GiveBackThreadExceptionGlobals();
}

// Destroyed with the DLL's other static objects, which the runtime does at
// unload after the entry point has returned from process detach, so every
// export and the detach itself have finished. Unwinding after that (none is
// expected) uses the shared record.
struct EndAtUnload {
  ~EndAtUnload() { qenrt::EndExceptionGlobals(); }
} g_endAtUnload;

}  // namespace

extern "C" __attribute__((section(".CRT$XLF"), used))
const PIMAGE_TLS_CALLBACK qen_exception_globals_thread_end = OnThreadNotification;
