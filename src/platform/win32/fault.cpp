// Catching exceptions on 32-bit Windows without compiler support for
// structured exceptions: each scope links a registration record, kept on its
// own frame's stack, into the thread's handler chain at fs:0. For every
// exception a thread can survive, the handler unwinds the records above the
// scope's own and jumps back to the scope's catch point.
#include "platform/fault.h"

#include <windows.h>

#include <csetjmp>
#include <cstddef>

#if !defined(__i386__)
#error "the handler chain at fs:0 exists on 32-bit x86 only"
#endif

namespace plat {
namespace {

static_assert(offsetof(FaultScope, registration) == 0,
              "the registration record is the scope's first member");

using Record = FaultScope::Registration;

Record* ChainHead() {
  Record* head;
  __asm__ __volatile__("movl %%fs:0, %0" : "=r"(head) : : "memory");
  return head;
}

void SetChainHead(Record* head) {
  __asm__ __volatile__("movl %0, %%fs:0" : : "r"(head) : "memory");
}

// Every exception is caught except those after which the thread cannot go on
// safely, and those that belong to a debugger:
// - stack overflow (0xC00000FD): the stack has no guard page left, the next
//   overflow would end the process without a word;
// - heap corruption (0xC0000374) and a stack buffer overrun (0xC0000409): the
//   process's memory is known to be broken, the system ends it;
// - an invalid disposition (0xC0000026): the handler chain itself is broken;
// - breakpoint (0x80000003), single step (0x80000004) and their WOW forms
//   (0x4000001F, 0x4000001E), the debug-output exceptions (0x40010006,
//   0x4001000A), Ctrl+C and Ctrl+Break for a debugger (0x40010005,
//   0x40010008) and the thread-naming exception (0x406D1388).
// The handler is also left out of every unwind (a C++ or structured exception
// caught further out passing through this frame).
bool LeftAlone(DWORD code) {
  switch (code) {
    case 0xC00000FDu:  // STATUS_STACK_OVERFLOW
    case 0xC0000374u:  // STATUS_HEAP_CORRUPTION
    case 0xC0000409u:  // STATUS_STACK_BUFFER_OVERRUN
    case 0xC0000026u:  // STATUS_INVALID_DISPOSITION
    case 0x80000003u:  // EXCEPTION_BREAKPOINT
    case 0x80000004u:  // EXCEPTION_SINGLE_STEP
    case 0x4000001Fu:  // STATUS_WX86_BREAKPOINT
    case 0x4000001Eu:  // STATUS_WX86_SINGLE_STEP
    case 0x40010006u:  // DBG_PRINTEXCEPTION_C
    case 0x4001000Au:  // DBG_PRINTEXCEPTION_WIDE_C
    case 0x40010005u:  // DBG_CONTROL_C
    case 0x40010008u:  // DBG_CONTROL_BREAK
    case 0x406D1388u:  // thread name for a debugger
      return true;
    default:
      return false;
  }
}

bool FloatingPointTrap(DWORD code) {
  switch (code) {
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
    case 0xC00002B4u:  // STATUS_FLOAT_MULTIPLE_FAULTS
    case 0xC00002B5u:  // STATUS_FLOAT_MULTIPLE_TRAPS
      return true;
    default:
      return false;
  }
}

void ClearPendingX87Exception() { __asm__ __volatile__("fnclex" : : : "memory"); }

// Called by the system's exception dispatcher with the scope's record as the
// establisher frame.
extern "C" EXCEPTION_DISPOSITION __cdecl FaultScopeHandler(EXCEPTION_RECORD* exception,
                                                           void* establisherFrame, CONTEXT*,
                                                           void*) {
  if ((exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0 ||
      LeftAlone(exception->ExceptionCode)) {
    return ExceptionContinueSearch;
  }
  // A trapped x87 exception stays pending in the FPU, and the next waiting
  // floating-point instruction (the runtime's own _clearfp among them, the
  // unwind's, or the module's after the jump) would raise it again: cleared
  // first, with the one instruction that does not wait.
  if (FloatingPointTrap(exception->ExceptionCode)) ClearPendingX87Exception();

  Record* const record = static_cast<Record*>(establisherFrame);
  FaultScope* const scope = reinterpret_cast<FaultScope*>(record);

  // Let the records between the fault and the scope (the dispatcher's own,
  // and those of system functions that did not handle it) see the unwind,
  // as a compiler's __except would. RtlUnwind returns here with the scope's
  // record at the head of the chain.
  RtlUnwind(establisherFrame, nullptr, nullptr, nullptr);
  if (ChainHead() != record) SetChainHead(record);

  longjmp(scope->jump, 1);
}

}  // namespace

FaultScope::FaultScope() {
  registration.handler = reinterpret_cast<void*>(&FaultScopeHandler);
  registration.next = ChainHead();
  SetChainHead(&registration);
}

FaultScope::~FaultScope() {
  // After a caught fault the record is at the head again (the handler put it
  // there), and inner scopes have unlinked themselves; either way the chain
  // goes back to what it was before this scope.
  SetChainHead(registration.next);
}

}  // namespace plat
