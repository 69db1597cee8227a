// The threads the module starts (read threads, the log writer), kept so that
// process detach can return only once every one of them has left the
// module's code: the module is unmapped right after detach, and a thread that
// still had an instruction of it to run would then crash the host.
//
// A thread's handle is the only proof that it has left: it is signalled once
// the thread has ended. A thread that ends by itself needs the loader lock on
// its way out (for the thread-detach notifications), and detach holds that
// lock, so during detach such a thread stops just inside its end and its
// handle is not signalled. So every module thread ends through
// LeaveModuleThread, which marks it as leaving and ends it with no return
// into module code; detach waits (bounded) for the marks, then ends the
// marked threads by force, which needs no loader lock, and waits on their
// handles.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

namespace qen {

// Starts a module thread suspended (the caller resumes it) and keeps a
// handle of its own to it. Null when the thread could not be started or
// kMaxModuleThreads threads of the module are running.
plat::Handle StartModuleThread(plat::ThreadProc proc, void* argument, uint32_t* threadId);

// Ends the calling module thread: marks it as leaving and ends it through the
// platform, without returning into module code. Call it with nothing of the
// thread's own left to release.
[[noreturn]] void LeaveModuleThread();

// Ends the alertable wait of every running module thread (a read thread
// waiting for its read), so that threads told to stop see it at once.
void WakeModuleThreads();

// Closes the handles kept for threads that have ended; returns how many of
// the module's threads have not ended.
size_t ForgetEndedModuleThreads();

// Process detach, last: returns once every module thread has ended. Threads
// that have not marked themselves leaving within a short time are still
// working (in the host's callback, say) and are ended by force, which the
// debugger output reports.
void EndEveryModuleThread();

constexpr size_t kMaxModuleThreads = 128;

}  // namespace qen
