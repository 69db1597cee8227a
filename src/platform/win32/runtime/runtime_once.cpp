// The once-initialisation of the C and C++ runtimes linked into the DLL.
//
// The statically linked posix thread runtime allocates a TLS index of its own
// the first time its pthread_once runs, and never frees it. The runtime's
// unwinder runs a pthread_once while the DLL is being attached (to set up the
// lock of its frame registry), so every load of the DLL would lose one TLS
// index, and a host that loads and unloads the DLL on demand would run out of
// them after about a thousand loads, when the thread runtime calls abort().
// The DLL is linked with --wrap=pthread_once, so the runtime's calls come here
// instead: a once made of one interlocked word, without any per-thread state.
//
// The once word is the runtime's pthread_once_t (a LONG, 0 before the first
// call): 0 not run, 1 done, otherwise the id of the thread running the
// initialiser. When that thread was ended by force before it finished, the
// next caller runs the initialiser again (the runtime's initialisers only set
// up tables and lock words, so running one twice is harmless).
#include <windows.h>

#include "platform/win32/runtime/owner_thread.h"

namespace {

constexpr LONG kNotRun = 0;
constexpr LONG kDone = 1;

}  // namespace

extern "C" int __wrap_pthread_once(volatile LONG* once, void (*initialise)(void)) {
  const LONG me = qenrt::CurrentOwnerWord();
  for (unsigned round = 0;; ++round) {
    const LONG seen = qenrt::ReadWord(once);
    if (seen == kDone) return 0;
    const bool claimable =
        seen == kNotRun || (round % qenrt::kOwnerCheckEvery == qenrt::kOwnerCheckEvery - 1 &&
                            seen != me && qenrt::ThreadHasEnded(seen));
    if (claimable && InterlockedCompareExchange(once, me, seen) == seen) {
      initialise();
      InterlockedExchange(once, kDone);
      return 0;
    }
    qenrt::BackOff(round);
  }
}
