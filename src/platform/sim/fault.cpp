// Processor faults caught in a frame: each thread keeps a chain of its fault
// scopes; the handlers for SIGSEGV, SIGBUS, SIGILL and SIGFPE (bad memory,
// misalignment, illegal and privileged instructions, integer and floating-point
// traps) jump back to the innermost scope of the faulting thread. As on
// Windows, some faults are left alone: a stack overflow (a SIGSEGV next to the
// stack pointer; the thread has no stack left to go on with), and SIGTRAP
// (breakpoints and single steps, a debugger's) and SIGABRT (the runtime's
// answer to a broken heap or stack) are not handled at all. A fault
// left alone, or on a thread without a scope, goes to the handler installed
// before ours (a sanitizer's, for instance) or gets the default action.
#include <signal.h>
#include <ucontext.h>

#include <cstdint>

#include <cstring>

#include "platform/fault.h"
#include "platform/sim/internal.h"

namespace {

// Initial-exec: read from the signal handler, which must not allocate.
__attribute__((tls_model("initial-exec"))) thread_local plat::FaultScope* t_innermost = nullptr;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];

struct sigaction* PreviousFor(int signal) {
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    if (kSignals[i] == signal) return &g_previous[i];
  }
  return nullptr;
}

// The stack pointer at the fault, where this machine's context shows it.
bool StackPointerAt(const void* context, uintptr_t* sp) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  *sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
  return true;
#elif defined(__i386__)
  *sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_ESP]);
  return true;
#elif defined(__aarch64__)
  *sp = static_cast<uintptr_t>(uc->uc_mcontext.sp);
  return true;
#else
  (void)uc;
  (void)sp;
  return false;
#endif
}

// A stack overflow faults on the guard pages just below the stack, within a
// frame of the stack pointer; a bad pointer points elsewhere (the live stack
// above the stack pointer is mapped and does not fault).
bool StackOverflow(int signal, const siginfo_t* info, const void* context) {
  constexpr uintptr_t kNear = 64 * 1024;
  uintptr_t sp = 0;
  if (signal != SIGSEGV || info == nullptr || info->si_code <= 0 || context == nullptr ||
      !StackPointerAt(context, &sp)) {
    return false;
  }
  const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  return address + kNear >= sp && address < sp + kNear;
}

void OnFault(int signal, siginfo_t* info, void* context) {
  plat::FaultScope* scope = t_innermost;
  if (scope != nullptr && !StackOverflow(signal, info, context)) {
    siglongjmp(scope->jump, 1);  // restores the mask saved at the catch point
  }
  struct sigaction* previous = PreviousFor(signal);
  if (previous != nullptr && (previous->sa_flags & SA_SIGINFO) != 0 &&
      previous->sa_sigaction != nullptr) {
    previous->sa_sigaction(signal, info, context);
    return;
  }
  if (previous != nullptr && previous->sa_handler != SIG_DFL && previous->sa_handler != SIG_IGN &&
      previous->sa_handler != nullptr) {
    previous->sa_handler(signal);
    return;
  }
  // Default action: put it back; a real fault then recurs on return and ends
  // the process as it would have without us, a sent signal is raised again.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  if (info == nullptr || info->si_code <= 0) raise(signal);
}

struct Installer {
  Installer() {
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
      struct sigaction action {};
      action.sa_sigaction = OnFault;
      action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
      sigemptyset(&action.sa_mask);
      sigaction(kSignals[i], &action, &g_previous[i]);
    }
  }
};

// Installed once, when the library is loaded.
Installer g_installer;

}  // namespace

namespace plat {

FaultScope::FaultScope() : outer(t_innermost) { t_innermost = this; }

FaultScope::~FaultScope() { t_innermost = outer; }

}  // namespace plat

namespace sim::detail {

void ResetFaultChain() { t_innermost = nullptr; }

}  // namespace sim::detail
