// The Windows backend of the platform seam, where it does more than pass a
// call through: the fault scope's registration record at fs:0 and its jump
// back for every exception a thread can survive, and threads started through
// the runtime with their trampoline.
#include <gtest/gtest.h>
#include <windows.h>

#include <float.h>

#include <atomic>
#include <vector>

#include "platform/fault.h"
#include "platform/kernel.h"
#include "win32_support.h"

namespace qentest {
namespace {

// ------------------------------------------------------------ faults

enum class Fault {
  AccessViolation,
  IllegalInstruction,
  DivideByZero,
  PrivilegedInstruction,
  IntegerOverflow,
  GuardPage,
  FloatDivideByZero
};

// Reads a page that carries the guard flag (one page for the whole program;
// the first touch takes the flag away, so it is set again each time).
void ReadGuardPage() {
  static void* const page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  DWORD old = 0;
  VirtualProtect(page, 4096, PAGE_READWRITE | PAGE_GUARD, &old);
  (void)*static_cast<volatile int*>(page);
}

__attribute__((noinline)) void Provoke(Fault fault) {
  switch (fault) {
    case Fault::AccessViolation:
      *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(16)) = 1;
      break;
    case Fault::IllegalInstruction:
      __asm__ __volatile__("ud2");
      break;
    case Fault::DivideByZero: {
      volatile int zero = 0;
      volatile int dividend = 100;
      volatile int quotient = dividend / zero;
      (void)quotient;
      break;
    }
    case Fault::PrivilegedInstruction:
      __asm__ __volatile__("hlt");
      break;
    case Fault::IntegerOverflow:
      // INTO traps when the overflow flag is set: 0x7f + 1 in eight bits.
      __asm__ __volatile__("movb $0x7f, %%al\n\taddb $1, %%al\n\tinto" : : : "eax", "cc");
      break;
    case Fault::GuardPage:
      ReadGuardPage();
      break;
    case Fault::FloatDivideByZero: {
      _clearfp();
      _controlfp(_EM_INEXACT | _EM_UNDERFLOW | _EM_OVERFLOW | _EM_DENORMAL | _EM_INVALID,
                 _MCW_EM);
      volatile double zero = 0.0;
      volatile double quotient = 1.0 / zero;
      volatile double after = quotient * 2.0;  // the trap shows at the next x87 instruction
      (void)after;
      break;
    }
  }
}

// True when the fault came back to the catch point.
__attribute__((noinline)) bool CaughtIn(Fault fault) {
  volatile bool caught = false;
  plat::FaultScope scope;
  if (PLAT_FAULT_CATCH_POINT(scope) == 0) {
    Provoke(fault);
  } else {
    caught = true;
  }
  return caught;
}

TEST(Win32FaultScope, CatchesEachFaultKindAndRestoresTheHandlerChain) {
  const struct {
    const char* name;
    Fault fault;
  } cases[] = {
      {"access violation", Fault::AccessViolation},
      {"illegal instruction", Fault::IllegalInstruction},
      {"integer divide by zero", Fault::DivideByZero},
      {"privileged instruction", Fault::PrivilegedInstruction},
      {"integer overflow", Fault::IntegerOverflow},
      {"guard page", Fault::GuardPage},
      {"floating-point divide by zero", Fault::FloatDivideByZero},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* const before = HandlerChainHead();
    EXPECT_TRUE(CaughtIn(c.fault));
    EXPECT_EQ(HandlerChainHead(), before);
  }
  // The trapped floating-point state was cleared: arithmetic goes on (traps
  // still unmasked) without raising the old exception again.
  volatile double two = 2.0;
  volatile double four = two * two;
  EXPECT_EQ(four, 4.0);
  _controlfp(_CW_DEFAULT, _MCW_EM);
}

// Raised by software: an application's own code, a C++ exception of another
// compiler's runtime, and system codes without a processor fault behind them.
TEST(Win32FaultScope, CatchesEveryRaisedExceptionAThreadCanSurvive) {
  const struct {
    DWORD code;
    DWORD flags;
  } cases[] = {
      {0xE0517E57, 0},                         // an application's own
      {0xE06D7363, EXCEPTION_NONCONTINUABLE},  // a C++ exception of another runtime
      {0xC0000006, 0},                         // in-page error
      {0xC000008C, 0},                         // array bounds exceeded
      {0x80000002, 0},                         // datatype misalignment
      {0xC0000025, EXCEPTION_NONCONTINUABLE},  // noncontinuable exception
      {0xC0000420, 0},                         // assertion failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    void* const before = HandlerChainHead();
    volatile bool caught = false;
    {
      plat::FaultScope scope;
      if (PLAT_FAULT_CATCH_POINT(scope) == 0) {
        RaiseException(c.code, c.flags, 0, nullptr);
      } else {
        caught = true;
      }
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(HandlerChainHead(), before);
  }
}

TEST(Win32FaultScope, InnerScopeCatchesFirstAndTheOuterStillWorks) {
  volatile int stage = 0;
  plat::FaultScope outer;
  if (PLAT_FAULT_CATCH_POINT(outer) == 0) {
    stage = 1;
    EXPECT_TRUE(CaughtIn(Fault::AccessViolation));
    EXPECT_EQ(HandlerChainHead(), &outer.registration);
    stage = 2;
    Provoke(Fault::DivideByZero);
    stage = 3;
  }
  EXPECT_EQ(stage, 2);
  EXPECT_EQ(HandlerChainHead(), &outer.registration);
}

// A raw registration record of the test's own, between a scope and a fault
// (as a system function that does not handle the fault would have).
struct Probe {
  Probe* next;
  void* handler;
};
std::vector<DWORD> g_probeFlags;
DWORD g_passingCode = 0;

void SetChain(void* head) { __asm__ __volatile__("movl %0, %%fs:0" : : "r"(head) : "memory"); }

extern "C" EXCEPTION_DISPOSITION __cdecl ProbeHandler(EXCEPTION_RECORD* record, void*, CONTEXT*,
                                                      void*) {
  g_probeFlags.push_back(record->ExceptionFlags);
  return ExceptionContinueSearch;
}

// Continues after the exception code that the test expects to pass by, where
// it was raised: the context of a breakpoint points at the instruction before
// (where an int3 would have been), so it is set back to the raising address.
extern "C" EXCEPTION_DISPOSITION __cdecl ContinueHandler(EXCEPTION_RECORD* record, void*,
                                                         CONTEXT* context, void*) {
  if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) == 0 &&
      record->ExceptionCode == g_passingCode) {
    g_probeFlags.push_back(record->ExceptionCode);
    context->Eip = reinterpret_cast<DWORD>(record->ExceptionAddress);
    return ExceptionContinueExecution;
  }
  return ExceptionContinueSearch;
}

__attribute__((noinline)) void FaultUnderProbe() {
  Probe probe{static_cast<Probe*>(HandlerChainHead()), reinterpret_cast<void*>(&ProbeHandler)};
  SetChain(&probe);
  Provoke(Fault::AccessViolation);
  SetChain(probe.next);  // not reached
}

TEST(Win32FaultScope, RecordsBetweenTheFaultAndTheScopeSeeTheUnwind) {
  g_probeFlags.clear();
  void* const before = HandlerChainHead();
  volatile bool caught = false;
  {
    plat::FaultScope scope;
    if (PLAT_FAULT_CATCH_POINT(scope) == 0) {
      FaultUnderProbe();
    } else {
      caught = true;
      EXPECT_EQ(HandlerChainHead(), &scope.registration);
    }
  }
  EXPECT_TRUE(caught);
  EXPECT_EQ(HandlerChainHead(), before);
  ASSERT_EQ(g_probeFlags.size(), 2u) << "asked once to handle, once to unwind";
  EXPECT_EQ(g_probeFlags[0] & EXCEPTION_UNWINDING, 0u);
  EXPECT_NE(g_probeFlags[1] & EXCEPTION_UNWINDING, 0u);
}

// Those after which the thread cannot go on, and the debugger's own. (The
// thread-naming exception is left alone too, but the thread runtime linked
// into this program takes it in a vectored handler before any frame sees it.)
TEST(Win32FaultScope, TheUnsurvivableAndTheDebuggersPassToOuterHandlers) {
  const DWORD codes[] = {0xC00000FD, 0xC0000374, 0xC0000409, 0xC0000026, 0x80000003, 0x80000004,
                         0x4000001F, 0x4000001E, 0x40010006, 0x4001000A, 0x40010005, 0x40010008};
  for (const DWORD code : codes) {
    SCOPED_TRACE(code);
    g_probeFlags.clear();
    g_passingCode = code;
    void* const before = HandlerChainHead();
    Probe outerHandler{static_cast<Probe*>(before), reinterpret_cast<void*>(&ContinueHandler)};
    SetChain(&outerHandler);
    volatile bool continued = false;
    volatile bool caught = false;
    {
      plat::FaultScope scope;
      if (PLAT_FAULT_CATCH_POINT(scope) == 0) {
        RaiseException(code, 0, 0, nullptr);
        continued = true;
      } else {
        caught = true;
      }
    }
    SetChain(before);
    EXPECT_TRUE(continued);
    EXPECT_FALSE(caught);
    EXPECT_EQ(g_probeFlags, std::vector<DWORD>{code});
  }
}

DWORD WINAPI FaultOnThisThread(void* result) {
  *static_cast<bool*>(result) = CaughtIn(Fault::AccessViolation);
  return 0;
}

TEST(Win32FaultScope, EachThreadHasItsOwnChain) {
  bool results[4] = {};
  HANDLE threads[4] = {};
  for (int i = 0; i < 4; ++i) {
    threads[i] = CreateThread(nullptr, 0, &FaultOnThisThread, &results[i], 0, nullptr);
    ASSERT_NE(threads[i], nullptr);
  }
  ASSERT_EQ(WaitForMultipleObjects(4, threads, TRUE, 20000), WAIT_OBJECT_0);
  for (int i = 0; i < 4; ++i) {
    CloseHandle(threads[i]);
    EXPECT_TRUE(results[i]) << "thread " << i;
  }
}

// ------------------------------------------------------------ threads

struct ThreadProbe {
  std::atomic<int> runs{0};
  void* seenArgument = nullptr;
  HANDLE block = nullptr;
};

uint32_t CountAndAnswer(void* raw) {
  auto* probe = static_cast<ThreadProbe*>(raw);
  probe->seenArgument = raw;
  probe->runs.fetch_add(1);
  return 77;
}

uint32_t EndsItself(void*) { plat::EndCurrentThread(5); }

uint32_t BlocksForEver(void* raw) {
  auto* probe = static_cast<ThreadProbe*>(raw);
  probe->runs.fetch_add(1);
  WaitForSingleObject(probe->block, INFINITE);
  return 0;
}

uint32_t ExitCodeOf(plat::Handle thread) {
  uint32_t code = 0xFFFFFFFFu;
  EXPECT_TRUE(plat::GetThreadExitCode(thread, &code));
  return code;
}

TEST(Win32Threads, StartSuspendedResumeEndAndTerminate) {
  ThreadProbe probe;
  uint32_t id = 0;
  plat::Handle suspended = plat::StartThread(&CountAndAnswer, &probe, true, &id);
  ASSERT_TRUE(plat::IsValid(suspended));
  EXPECT_NE(id, 0u);
  Sleep(50);
  EXPECT_EQ(probe.runs.load(), 0) << "a suspended thread ran";
  EXPECT_EQ(ExitCodeOf(suspended), plat::kStillActive);
  ASSERT_TRUE(plat::ResumeStartedThread(suspended));
  ASSERT_EQ(plat::WaitForObject(suspended, 10000), plat::kWaitSignalled);
  EXPECT_EQ(probe.runs.load(), 1);
  EXPECT_EQ(probe.seenArgument, &probe);
  EXPECT_EQ(ExitCodeOf(suspended), 77u);
  plat::CloseObject(suspended);

  plat::Handle ending = plat::StartThread(&EndsItself, nullptr, false, nullptr);
  ASSERT_TRUE(plat::IsValid(ending));
  ASSERT_EQ(plat::WaitForObject(ending, 10000), plat::kWaitSignalled);
  EXPECT_EQ(ExitCodeOf(ending), 5u);
  plat::CloseObject(ending);

  // A forced end has happened when the call returns.
  probe.runs = 0;
  probe.block = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  plat::Handle blocked = plat::StartThread(&BlocksForEver, &probe, false, nullptr);
  ASSERT_TRUE(plat::IsValid(blocked));
  while (probe.runs.load() == 0) Sleep(1);
  ASSERT_TRUE(plat::TerminateThreadObject(blocked, 9));
  EXPECT_EQ(ExitCodeOf(blocked), 9u);
  plat::CloseObject(blocked);
  CloseHandle(probe.block);
}

// What process detach can see of the module's threads: a thread that ends by
// itself needs the loader lock on its way out, so while the lock is held (as
// during detach) it stays active and its handle unsignalled; a thread ended
// by force needs no loader lock and is gone at once. The lock is held here
// through ntdll's own call for it.
struct GoProbe {
  HANDLE go = nullptr;
  std::atomic<int> waiting{0};
};

uint32_t WaitsForGo(void* argument) {
  auto* probe = static_cast<GoProbe*>(argument);
  probe->waiting.fetch_add(1);
  WaitForSingleObject(probe->go, INFINITE);
  return 3;
}

TEST(Win32Threads, AThreadEndingByItselfWaitsForTheLoaderLockAndAForcedEndDoesNot) {
  using LockLoader = LONG(WINAPI*)(ULONG, ULONG*, ULONG_PTR*);
  using UnlockLoader = LONG(WINAPI*)(ULONG, ULONG_PTR);
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  const auto lockLoader =
      reinterpret_cast<LockLoader>(GetProcAddress(ntdll, "LdrLockLoaderLock"));
  const auto unlockLoader =
      reinterpret_cast<UnlockLoader>(GetProcAddress(ntdll, "LdrUnlockLoaderLock"));
  ASSERT_TRUE(lockLoader != nullptr && unlockLoader != nullptr);

  GoProbe probe;
  probe.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  plat::Handle ending = plat::StartThread(&WaitsForGo, &probe, false, nullptr);
  plat::Handle forced = plat::StartThread(&WaitsForGo, &probe, false, nullptr);
  ASSERT_TRUE(plat::IsValid(ending) && plat::IsValid(forced));
  // Both are past their start, which takes the loader lock too.
  while (probe.waiting.load() < 2) Sleep(1);

  ULONG_PTR cookie = 0;
  ASSERT_EQ(lockLoader(0, nullptr, &cookie), 0);
  SetEvent(probe.go);
  // Without the rule the thread would be gone in microseconds; a slow machine
  // can only make this pass without showing the rule, never fail.
  const DWORD whileLocked = WaitForSingleObject(ending, 300);
  const uint32_t codeWhileLocked = ExitCodeOf(ending);
  const bool forcedEnded = plat::TerminateThreadObject(forced, 9);
  const uint32_t forcedCode = ExitCodeOf(forced);
  unlockLoader(0, cookie);

  EXPECT_EQ(whileLocked, static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(codeWhileLocked, plat::kStillActive);
  EXPECT_TRUE(forcedEnded) << "a forced end returns while the loader lock is held";
  EXPECT_EQ(forcedCode, 9u);
  // Once the lock is free, the thread ends by itself.
  EXPECT_EQ(plat::WaitForObject(ending, 10000), plat::kWaitSignalled);
  EXPECT_EQ(ExitCodeOf(ending), 3u);
  plat::CloseObject(ending);
  plat::CloseObject(forced);
  CloseHandle(probe.go);
}

}  // namespace
}  // namespace qentest
