// Kernel objects: mutexes (recursive, as on Windows), semaphores with a maximum
// count, events, threads, thread-local storage indexes, and the thread's
// last-error value.
#pragma once

#include "platform/types.h"

namespace plat {

// Unnamed, process-private objects with default security.
Handle CreateMutexObject();                                  // not initially owned
Handle CreateSemaphoreObject(int32_t initial, int32_t maximum);
Handle CreateEventObject(bool manualReset, bool signalled);

bool ReleaseMutexObject(Handle mutex);                       // fails with 288 when not owned
bool ReleaseSemaphoreObject(Handle semaphore, int32_t count); // fails with 298 above the maximum
bool SignalEvent(Handle event);
bool ResetEventObject(Handle event);

// Returns kWaitSignalled, kWaitAbandoned (a mutex whose owner ended),
// kWaitTimedOut or kWaitFailed.
uint32_t WaitForObject(Handle h, uint32_t milliseconds);
// Alertable wait: also returns kWaitIoCompletion when a completion routine ran.
uint32_t WaitForObjectAlertable(Handle h, uint32_t milliseconds);

bool CloseObject(Handle h);
// A second handle to the same object, with the same access; null on failure.
// Each of the two must be closed.
Handle DuplicateObjectHandle(Handle h);
// Closes a handle that may be zero or invalid and sets it to zero, so that it
// is never closed or used twice.
inline void CloseAndForget(Handle& h) {
  if (IsValid(h)) CloseObject(h);
  h = nullptr;
}

// Threads. The procedure runs with its argument; its result is the exit code.
using ThreadProc = uint32_t (*)(void* argument);
Handle StartThread(ThreadProc proc, void* argument, bool suspended, uint32_t* threadId);
bool ResumeStartedThread(Handle thread);
[[noreturn]] void EndCurrentThread(uint32_t exitCode);
// Ends another thread by force. Returns once the thread has really ended.
bool TerminateThreadObject(Handle thread, uint32_t exitCode);
bool GetThreadExitCode(Handle thread, uint32_t* exitCode);   // kStillActive while it runs
// Queues a routine that does nothing to the thread: its current or next
// alertable wait returns kWaitIoCompletion, so a thread told to stop need not
// sit out its wait.
bool WakeAlertableThread(Handle thread);
uint32_t CurrentThreadId();

// Thread-local storage. An index names one pointer-sized slot in every thread of
// the process, null in each thread until that thread sets it. The process has a
// limited number of indexes (1088 on Windows), so every index allocated must be
// freed; a module allocates its own at process attach and frees it at detach.
constexpr uint32_t kNoTlsIndex = 0xFFFFFFFF;
// kNoTlsIndex when none is left.
uint32_t AllocateTlsIndex();
// The slot becomes unusable; what threads stored in it is theirs to free first.
bool FreeTlsIndex(uint32_t index);
// The calling thread's value; null for an index that was not allocated. Unlike
// the Windows call, it leaves the thread's last error as it was.
void* GetTlsValue(uint32_t index);
bool SetTlsValue(uint32_t index, void* value);

uint32_t LastError();
void SetLastErrorCode(uint32_t code);

}  // namespace plat
