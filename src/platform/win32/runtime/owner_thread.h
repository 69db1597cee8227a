// Who holds a lock word of the runtime replacements: the holder's thread id
// stored in the word itself, and the test whether that thread has ended (a
// thread ended by force never gives back what it held; the next caller takes
// it over instead of waiting for ever).
#pragma once

#include <windows.h>

namespace qenrt {

// The calling thread's id as a lock word. Thread ids are never 0 and are
// multiples of 4, so the small values 0..3 and -1..-3 never name a thread.
inline LONG CurrentOwnerWord() { return static_cast<LONG>(GetCurrentThreadId()); }

// True when no thread of this id runs any more: it has ended (a handle to it
// is still open somewhere) or no such thread exists at all. A thread that
// cannot be asked about counts as running.
bool ThreadHasEnded(LONG ownerWord);

// Reads a lock word with a full barrier.
inline LONG ReadWord(volatile LONG* word) { return InterlockedCompareExchange(word, 0, 0); }

// Backs off while another thread holds a word: yields first, then sleeps.
// Every kOwnerCheckEvery-th round the holder is looked at.
constexpr unsigned kOwnerCheckEvery = 16;
inline void BackOff(unsigned round) { Sleep(round < 64 ? 0 : 1); }

}  // namespace qenrt
