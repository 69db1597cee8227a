// Kernel objects, threads and the last-error value on Windows: a thin
// pass-through to the kernel32 and C runtime calls.
#include "platform/kernel.h"

#include <windows.h>

#include <process.h>

#include <memory>
#include <new>

namespace plat {
namespace {

HANDLE Native(Handle h) { return static_cast<HANDLE>(h); }

// What the runtime's thread start hands to the trampoline: the module's
// procedure and its argument. Owned by the new thread once it runs.
struct ThreadStart {
  ThreadProc proc;
  void* argument;
};

// The runtime's thread start wants a stdcall routine; the module's procedure
// has the default convention, so a named trampoline sits in between.
unsigned __stdcall ThreadTrampoline(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  const ThreadProc proc = start->proc;
  void* const argument = start->argument;
  // Freed before the procedure runs: a thread that ends by _endthreadex or by
  // force never comes back here.
  start.reset();
  return proc(argument);
}

}  // namespace

Handle CreateMutexObject() { return CreateMutexA(nullptr, FALSE, nullptr); }

Handle CreateSemaphoreObject(int32_t initial, int32_t maximum) {
  return CreateSemaphoreA(nullptr, initial, maximum, nullptr);
}

Handle CreateEventObject(bool manualReset, bool signalled) {
  return CreateEventA(nullptr, manualReset ? TRUE : FALSE, signalled ? TRUE : FALSE, nullptr);
}

bool ReleaseMutexObject(Handle mutex) { return ReleaseMutex(Native(mutex)) != FALSE; }

bool ReleaseSemaphoreObject(Handle semaphore, int32_t count) {
  return ReleaseSemaphore(Native(semaphore), count, nullptr) != FALSE;
}

bool SignalEvent(Handle event) { return SetEvent(Native(event)) != FALSE; }

bool ResetEventObject(Handle event) { return ResetEvent(Native(event)) != FALSE; }

uint32_t WaitForObject(Handle h, uint32_t milliseconds) {
  return WaitForSingleObject(Native(h), milliseconds);
}

uint32_t WaitForObjectAlertable(Handle h, uint32_t milliseconds) {
  return WaitForSingleObjectEx(Native(h), milliseconds, TRUE);
}

bool CloseObject(Handle h) { return CloseHandle(Native(h)) != FALSE; }

Handle DuplicateObjectHandle(Handle h) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), Native(h), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return reinterpret_cast<Handle>(copy);
}

Handle StartThread(ThreadProc proc, void* argument, bool suspended, uint32_t* threadId) {
  if (proc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::unique_ptr<ThreadStart> start(new (std::nothrow) ThreadStart{proc, argument});
  if (!start) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  unsigned id = 0;
  const uintptr_t thread = _beginthreadex(nullptr, 0, &ThreadTrampoline, start.get(),
                                          suspended ? CREATE_SUSPENDED : 0, &id);
  if (thread == 0) return nullptr;  // the record is still ours and goes with `start`
  start.release();                  // the new thread frees it
  if (threadId != nullptr) *threadId = id;
  return reinterpret_cast<Handle>(thread);
}

bool ResumeStartedThread(Handle thread) {
  return ResumeThread(Native(thread)) != static_cast<DWORD>(-1);
}

void EndCurrentThread(uint32_t exitCode) {
  _endthreadex(exitCode);
  // _endthreadex does not return; this keeps the promise to the compiler.
  ExitThread(exitCode);
}

bool TerminateThreadObject(Handle thread, uint32_t exitCode) {
  if (!TerminateThread(Native(thread), exitCode)) return false;
  // TerminateThread only asks for the end; the handle is signalled once the
  // thread is really gone.
  WaitForSingleObject(Native(thread), INFINITE);
  return true;
}

namespace {
VOID CALLBACK EndAlertableWait(ULONG_PTR) {}
}  // namespace

bool WakeAlertableThread(Handle thread) {
  return QueueUserAPC(&EndAlertableWait, static_cast<HANDLE>(thread), 0) != 0;
}

bool GetThreadExitCode(Handle thread, uint32_t* exitCode) {
  DWORD code = 0;
  if (!GetExitCodeThread(Native(thread), &code)) return false;
  if (exitCode != nullptr) *exitCode = code;
  return true;
}

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

uint32_t AllocateTlsIndex() { return TlsAlloc(); }

bool FreeTlsIndex(uint32_t index) { return TlsFree(index) != FALSE; }

void* GetTlsValue(uint32_t index) {
  // TlsGetValue clears the last error when it succeeds; callers read the
  // value between a failing call and their look at its error.
  const DWORD before = GetLastError();
  void* value = TlsGetValue(index);
  SetLastError(before);
  return value;
}

bool SetTlsValue(uint32_t index, void* value) { return TlsSetValue(index, value) != FALSE; }

uint32_t LastError() { return GetLastError(); }

void SetLastErrorCode(uint32_t code) { SetLastError(code); }

}  // namespace plat
