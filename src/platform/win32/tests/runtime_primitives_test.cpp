// The thread primitives that replace the posix thread runtime's inside the
// DLL: a mutex or a once whose holder is ended by force is taken over by the
// next caller, both still exclude, and each thread has its own exception
// record, given back when the thread ends.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/win32/runtime/exception_globals.h"
#include "win32_support.h"

extern "C" {
int __wrap_pthread_once(volatile LONG* once, void (*initialise)(void));
int __wrap_pthread_mutex_init(intptr_t* mutex, const void* attributes);
int __wrap_pthread_mutex_lock(intptr_t* mutex);
int __wrap_pthread_mutex_trylock(intptr_t* mutex);
int __wrap_pthread_mutex_unlock(intptr_t* mutex);
}

namespace qentest {
namespace {

constexpr DWORD kBound = 20000;

// A thread that takes something, says so, and then waits for ever, so that
// it can be ended by force while it holds it.
struct Holder {
  HANDLE took = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = nullptr;
  ~Holder() {
    if (thread != nullptr) CloseHandle(thread);
    CloseHandle(took);
  }
  void Start(LPTHREAD_START_ROUTINE routine) {
    thread = CreateThread(nullptr, 0, routine, this, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(took, kBound), WAIT_OBJECT_0);
  }
  void EndByForce() {
    ASSERT_TRUE(TerminateThread(thread, 9));
    ASSERT_EQ(WaitForSingleObject(thread, kBound), WAIT_OBJECT_0);
  }
};

// Statically initialised as the runtime's mutexes are (-1).
intptr_t g_mutex = -1;

DWORD WINAPI LockAndStay(void* raw) {
  __wrap_pthread_mutex_lock(&g_mutex);
  SetEvent(static_cast<Holder*>(raw)->took);
  Sleep(INFINITE);
  return 0;
}

DWORD WINAPI LockAndUnlock(void*) {
  if (__wrap_pthread_mutex_lock(&g_mutex) != 0) return 1;
  return __wrap_pthread_mutex_unlock(&g_mutex) == 0 ? 0 : 2;
}

TEST(RuntimePrimitives, AMutexWhoseHolderWasEndedByForceIsTakenOver) {
  Holder holder;
  holder.Start(LockAndStay);
  EXPECT_EQ(__wrap_pthread_mutex_trylock(&g_mutex), EBUSY);
  EXPECT_EQ(__wrap_pthread_mutex_unlock(&g_mutex), EPERM);  // not the holder
  holder.EndByForce();
  ASSERT_TRUE(RunBounded(LockAndUnlock, nullptr, kBound)) << "the lock stays held for ever";
  EXPECT_EQ(__wrap_pthread_mutex_trylock(&g_mutex), 0);
  EXPECT_EQ(__wrap_pthread_mutex_unlock(&g_mutex), 0);
}

struct Counting {
  intptr_t mutex;
  volatile LONG inside;
  long total;  // changed only under the mutex
  bool overlapped;
};

DWORD WINAPI CountUnderLock(void* raw) {
  auto& c = *static_cast<Counting*>(raw);
  for (int n = 0; n < 2000; ++n) {
    __wrap_pthread_mutex_lock(&c.mutex);
    if (InterlockedIncrement(&c.inside) != 1) c.overlapped = true;
    const long seen = c.total;
    if (n % 64 == 0) Sleep(0);
    c.total = seen + 1;
    InterlockedDecrement(&c.inside);
    __wrap_pthread_mutex_unlock(&c.mutex);
  }
  return 0;
}

TEST(RuntimePrimitives, AMutexLetsOneThreadInAtATime) {
  Counting c{};
  __wrap_pthread_mutex_init(&c.mutex, nullptr);
  std::vector<HANDLE> threads;
  for (int t = 0; t < 4; ++t) threads.push_back(CreateThread(nullptr, 0, CountUnderLock, &c, 0, nullptr));
  ASSERT_EQ(WaitForMultipleObjects(4, threads.data(), TRUE, 60000), WAIT_OBJECT_0);
  for (HANDLE t : threads) CloseHandle(t);
  EXPECT_FALSE(c.overlapped);
  EXPECT_EQ(c.total, 4 * 2000);
}

volatile LONG g_once = 0;
volatile LONG g_runs = 0;
HANDLE g_initialiserStarted = nullptr;
bool g_initialiserStays = false;

void Initialise() {
  InterlockedIncrement(&g_runs);
  if (g_initialiserStays) {
    SetEvent(g_initialiserStarted);
    Sleep(INFINITE);
  }
  Sleep(5);  // long enough for the other callers to arrive and wait
}

DWORD WINAPI RunOnceAndStay(void* raw) {
  SetEvent(static_cast<Holder*>(raw)->took);
  __wrap_pthread_once(&g_once, Initialise);
  return 0;
}

DWORD WINAPI RunOnce(void*) {
  __wrap_pthread_once(&g_once, Initialise);
  return g_runs >= 1 ? 0 : 1;  // the initialiser has run before the call returns
}

TEST(RuntimePrimitives, AOnceRunsItsInitialiserOnceAmongManyCallers) {
  g_once = 0;
  g_runs = 0;
  g_initialiserStays = false;
  std::vector<HANDLE> threads;
  for (int t = 0; t < 8; ++t) threads.push_back(CreateThread(nullptr, 0, RunOnce, nullptr, 0, nullptr));
  ASSERT_EQ(WaitForMultipleObjects(8, threads.data(), TRUE, 60000), WAIT_OBJECT_0);
  for (HANDLE t : threads) {
    DWORD code = 99;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(t);
  }
  EXPECT_EQ(g_runs, 1);
}

TEST(RuntimePrimitives, AOnceWhoseInitialiserWasEndedByForceIsRunAgain) {
  g_once = 0;
  g_runs = 0;
  g_initialiserStays = true;
  g_initialiserStarted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Holder holder;
  holder.Start(RunOnceAndStay);
  ASSERT_EQ(WaitForSingleObject(g_initialiserStarted, kBound), WAIT_OBJECT_0);
  holder.EndByForce();
  g_initialiserStays = false;
  ASSERT_TRUE(RunBounded(RunOnce, nullptr, kBound)) << "the once waits for ever";
  EXPECT_EQ(g_runs, 2);
  ASSERT_TRUE(RunBounded(RunOnce, nullptr, kBound));
  EXPECT_EQ(g_runs, 2);  // done now
  CloseHandle(g_initialiserStarted);
}

struct SeenRecord {
  qenrt::ExceptionGlobals* first;
  qenrt::ExceptionGlobals* second;
  bool zeroOnFirstUse;
};

DWORD WINAPI UseRecordAndEnd(void* raw) {
  auto& seen = *static_cast<SeenRecord*>(raw);
  seen.first = qenrt::ThreadExceptionGlobals();
  seen.zeroOnFirstUse =
      seen.first->caughtExceptions == nullptr && seen.first->uncaughtExceptions == 0;
  seen.first->uncaughtExceptions = 3;  // left dirty: the next owner must see it cleared
  seen.second = qenrt::ThreadExceptionGlobals();
  qenrt::GiveBackThreadExceptionGlobals();  // what the loader's thread-end call does
  return 0;
}

TEST(RuntimePrimitives, EachThreadHasItsOwnExceptionRecordUntilItEnds) {
  qenrt::ExceptionGlobals* mine = qenrt::ThreadExceptionGlobals();
  ASSERT_NE(mine, nullptr);
  const size_t inUse = qenrt::ExceptionGlobalsInUse();
  // More threads, one after another, than the static pool has records: the
  // given-back records are reused, so the count does not grow.
  for (int t = 0; t < 100; ++t) {
    SeenRecord seen{};
    ASSERT_TRUE(RunBounded(UseRecordAndEnd, &seen, kBound));
    EXPECT_NE(seen.first, mine);
    EXPECT_EQ(seen.first, seen.second);
    EXPECT_TRUE(seen.zeroOnFirstUse) << "thread " << t;
    ASSERT_EQ(qenrt::ExceptionGlobalsInUse(), inUse) << "thread " << t;
  }
  EXPECT_EQ(qenrt::ThreadExceptionGlobals(), mine);
}

using ThrowAndCatchFn = int(__stdcall*)(int depth);
using RecordsInUseFn = unsigned(__stdcall*)();

template <typename F>
F ProbeExport(HMODULE probe, const char* name, const char* decorated) {
  FARPROC found = GetProcAddress(probe, name);
  if (found == nullptr) found = GetProcAddress(probe, decorated);
  return reinterpret_cast<F>(found);
}

DWORD WINAPI ThrowOnThisThread(void* raw) {
  const auto throwAndCatch = reinterpret_cast<ThrowAndCatchFn>(raw);
  for (int depth = 0; depth < 4; ++depth) {
    if (throwAndCatch(depth) != 1) return 1;
  }
  return 0;
}

// A DLL linked like the module, loaded and unloaded 1500 times, throwing on
// its loader's thread and on threads that start and end while it is loaded:
// exceptions work on every thread and every unload gives back what the
// exception handling took.
TEST(RuntimePrimitives, ExceptionsInADllLinkedLikeTheModuleKeepEveryTlsIndex) {
  const DWORD before = LowestFreeTlsIndex();
  const size_t freeBefore = FreeTlsIndexCount();
  for (int cycle = 0; cycle < 1500; ++cycle) {
    HMODULE probe = LoadLibraryA("exception_probe.dll");
    ASSERT_NE(probe, nullptr) << "cycle " << cycle << ", error " << GetLastError();
    const auto throwAndCatch = ProbeExport<ThrowAndCatchFn>(probe, "ThrowAndCatch", "ThrowAndCatch@4");
    const auto recordsInUse =
        ProbeExport<RecordsInUseFn>(probe, "ExceptionRecordsInUse", "ExceptionRecordsInUse@0");
    ASSERT_TRUE(throwAndCatch != nullptr && recordsInUse != nullptr);
    ASSERT_EQ(throwAndCatch(2), 1) << "cycle " << cycle;
    if (cycle % 100 == 0) {
      HANDLE threads[3];
      for (HANDLE& t : threads) {
        t = CreateThread(nullptr, 0, ThrowOnThisThread, reinterpret_cast<void*>(throwAndCatch), 0,
                         nullptr);
        ASSERT_NE(t, nullptr);
      }
      ASSERT_EQ(WaitForMultipleObjects(3, threads, TRUE, kBound), WAIT_OBJECT_0);
      for (HANDLE t : threads) {
        DWORD code = 99;
        GetExitCodeThread(t, &code);
        EXPECT_EQ(code, 0u) << "cycle " << cycle;
        CloseHandle(t);
      }
      // The ended threads gave their records back; this thread keeps its own.
      EXPECT_EQ(recordsInUse(), 1u) << "cycle " << cycle;
    }
    ASSERT_TRUE(FreeLibrary(probe));
  }
  EXPECT_EQ(LowestFreeTlsIndex(), before);
  EXPECT_EQ(FreeTlsIndexCount(), freeBefore);
}

}  // namespace
}  // namespace qentest
