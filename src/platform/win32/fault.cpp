// Catching processor faults on 32-bit Windows without compiler support for
// structured exceptions: each scope links a registration record, kept on its
// own frame's stack, into the thread's handler chain at fs:0. For the faults
// that a bad pointer or a bad operand causes, the handler unwinds the records
// above the scope's own and jumps back to the scope's catch point.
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

bool Caught(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:     // 0xC0000005
    case EXCEPTION_ILLEGAL_INSTRUCTION:  // 0xC000001D
    case EXCEPTION_INT_DIVIDE_BY_ZERO:   // 0xC0000094
      return true;
    default:
      return false;
  }
}

// Called by the system's exception dispatcher with the scope's record as the
// establisher frame.
extern "C" EXCEPTION_DISPOSITION __cdecl FaultScopeHandler(EXCEPTION_RECORD* exception,
                                                           void* establisherFrame, CONTEXT*,
                                                           void*) {
  if ((exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0 ||
      !Caught(exception->ExceptionCode)) {
    return ExceptionContinueSearch;
  }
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
