// Processor faults caught in a frame: each thread keeps a chain of its fault
// scopes; the handlers for SIGSEGV, SIGBUS, SIGILL and SIGFPE jump back to the
// innermost scope of the faulting thread. A fault on a thread without a scope
// goes to the handler installed before ours (a sanitizer's, for instance) or
// gets the default action.
#include <signal.h>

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

void OnFault(int signal, siginfo_t* info, void* context) {
  if (plat::FaultScope* scope = t_innermost) {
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
