// The mutexes of the C and C++ runtimes linked into the DLL (the unwinder's
// frame registry, the emergency pool of exceptions).
//
// The posix thread runtime's mutex stays locked for ever when its holder is
// ended by force: the next exception anywhere in the module would then wait
// for ever, and so would the unwinder's deregistration while the DLL unloads.
// The DLL is linked with --wrap for these calls, so the runtime's mutexes come
// here: one interlocked word holding the holder's thread id, taken over by the
// next caller when the holder has ended. Unlike a kernel mutex it owns no
// handle, so nothing is left to close when the DLL unloads (the unwinder takes
// its lock after every destructor of the DLL has run).
//
// The word is the runtime's pthread_mutex_t (an intptr_t): 0 or the static
// initialisers (-1, -2, -3) when free, else the holder's id. These locks are
// never taken recursively by the runtime.
#include <windows.h>

#include <cerrno>
#include <cstdint>

#include "platform/win32/runtime/owner_thread.h"

namespace {

constexpr LONG kFree = 0;

bool IsFree(LONG word) { return word == kFree || (word >= -3 && word <= -1); }

volatile LONG* Word(intptr_t* mutex) {
  static_assert(sizeof(intptr_t) == sizeof(LONG), "a lock word is one LONG");
  return reinterpret_cast<volatile LONG*>(mutex);
}

}  // namespace

extern "C" {

int __wrap_pthread_mutex_init(intptr_t* mutex, const void* /*attributes*/) {
  InterlockedExchange(Word(mutex), kFree);
  return 0;
}

int __wrap_pthread_mutex_destroy(intptr_t* mutex) {
  return IsFree(qenrt::ReadWord(Word(mutex))) ? 0 : EBUSY;
}

int __wrap_pthread_mutex_lock(intptr_t* mutex) {
  volatile LONG* word = Word(mutex);
  const LONG me = qenrt::CurrentOwnerWord();
  for (unsigned round = 0;; ++round) {
    const LONG seen = qenrt::ReadWord(word);
    const bool claimable =
        IsFree(seen) || (round % qenrt::kOwnerCheckEvery == qenrt::kOwnerCheckEvery - 1 &&
                         seen != me && qenrt::ThreadHasEnded(seen));
    if (claimable && InterlockedCompareExchange(word, me, seen) == seen) return 0;
    qenrt::BackOff(round);
  }
}

int __wrap_pthread_mutex_trylock(intptr_t* mutex) {
  volatile LONG* word = Word(mutex);
  const LONG seen = qenrt::ReadWord(word);
  if (IsFree(seen) && InterlockedCompareExchange(word, qenrt::CurrentOwnerWord(), seen) == seen) {
    return 0;
  }
  return EBUSY;
}

int __wrap_pthread_mutex_unlock(intptr_t* mutex) {
  const LONG me = qenrt::CurrentOwnerWord();
  return InterlockedCompareExchange(Word(mutex), kFree, me) == me ? 0 : EPERM;
}

}  // extern "C"
