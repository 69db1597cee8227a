// The per-thread record of the C++ runtime's exception handling (the stack of
// caught exceptions and the count of exceptions in flight), kept for the DLL
// without the runtime's emulated thread_local.
//
// The runtime keeps this record in an emulated thread_local, which makes the
// posix thread runtime allocate a TLS index of its own that is never freed:
// every load of the DLL in which an exception was thrown would lose one. Here
// the records are found through one TLS index that the first exception
// allocates and the DLL's unload frees. A thread's record comes from a small
// static pool first (an exception thrown because the heap is exhausted needs
// one too), then from the heap; it is given back when the thread ends, and
// the heap records are freed at unload. A thread ended by force keeps its
// record claimed (one record per such thread; the heap ones go at unload).
#pragma once

#include <cstddef>

namespace qenrt {

// The layout the C++ runtime reads and writes (its __cxa_eh_globals on x86).
struct ExceptionGlobals {
  void* caughtExceptions;
  unsigned int uncaughtExceptions;
};

// The calling thread's record, zero-filled on its first use; never null.
ExceptionGlobals* ThreadExceptionGlobals();
// The calling thread ends: its record, if it has one, goes back.
void GiveBackThreadExceptionGlobals();
// The DLL unloads: frees the TLS index and the heap records. Later calls get
// one shared record (nothing in the DLL throws after its unload began).
void EndExceptionGlobals();

// Records claimed now, from the pool and the heap (for tests).
size_t ExceptionGlobalsInUse();

}  // namespace qenrt
