// The Windows backend of the platform seam, where it does more than pass a
// call through: the fault scope's registration record at fs:0 and its jump
// back, and threads started through the runtime with their trampoline.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <vector>

#include "platform/fault.h"
#include "platform/kernel.h"
#include "win32_support.h"

namespace qentest {
namespace {

// ------------------------------------------------------------ faults

enum class Fault { AccessViolation, IllegalInstruction, DivideByZero };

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* const before = HandlerChainHead();
    EXPECT_TRUE(CaughtIn(c.fault));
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
constexpr DWORD kPassingCode = 0xE0517E57;

void SetChain(void* head) { __asm__ __volatile__("movl %0, %%fs:0" : : "r"(head) : "memory"); }

extern "C" EXCEPTION_DISPOSITION __cdecl ProbeHandler(EXCEPTION_RECORD* record, void*, CONTEXT*,
                                                      void*) {
  g_probeFlags.push_back(record->ExceptionFlags);
  return ExceptionContinueSearch;
}

// Continues after the one exception code that no fault scope takes.
extern "C" EXCEPTION_DISPOSITION __cdecl ContinueHandler(EXCEPTION_RECORD* record, void*, CONTEXT*,
                                                         void*) {
  if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) == 0 &&
      record->ExceptionCode == kPassingCode) {
    g_probeFlags.push_back(record->ExceptionCode);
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

TEST(Win32FaultScope, OtherExceptionsPassToOuterHandlers) {
  g_probeFlags.clear();
  void* const before = HandlerChainHead();
  Probe outerHandler{static_cast<Probe*>(before), reinterpret_cast<void*>(&ContinueHandler)};
  SetChain(&outerHandler);
  volatile bool continued = false;
  volatile bool caught = false;
  {
    plat::FaultScope scope;
    if (PLAT_FAULT_CATCH_POINT(scope) == 0) {
      RaiseException(kPassingCode, 0, 0, nullptr);
      continued = true;
    } else {
      caught = true;
    }
  }
  SetChain(before);
  EXPECT_TRUE(continued);
  EXPECT_FALSE(caught);
  EXPECT_EQ(g_probeFlags, std::vector<DWORD>{kPassingCode});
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

}  // namespace
}  // namespace qentest
