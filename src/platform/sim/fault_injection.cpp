// One injected fault at a time: the call it is meant for, the wait time-out or
// object that picks the wait, and the thread that asked for it.
#include "platform/sim/fault_injection.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/sim/internal.h"

namespace sim::detail {
namespace {

struct Injection {
  std::mutex lock;
  std::atomic<bool> armed{false};
  FaultingCall call = FaultingCall::Wait;
  uint32_t timeoutMs = 0;
  plat::Handle object = nullptr;  // for a wait: this object only, when set
  uint32_t thread = 0;
};

Injection& TheInjection() {
  static Injection injection;
  return injection;
}

void Arm(FaultingCall call, uint32_t timeoutMs, plat::Handle object) {
  Injection& i = TheInjection();
  std::lock_guard<std::mutex> guard(i.lock);
  i.call = call;
  i.timeoutMs = timeoutMs;
  i.object = object;
  i.thread = CurrentThread().id;
  i.armed.store(true);
}

void Disarm() {
  Injection& i = TheInjection();
  std::lock_guard<std::mutex> guard(i.lock);
  i.armed.store(false);
}

// A read through an address that is never mapped: a real SIGSEGV.
[[gnu::noinline]] void FaultNow() {
  volatile uintptr_t unmapped = 8;
  (void)*reinterpret_cast<const volatile int*>(unmapped);
}

struct Registration {
  Registration() { RegisterResetHook(Disarm); }
} g_registration;

}  // namespace

void FaultIfInjected(FaultingCall call, plat::Handle object, uint32_t timeoutMs) {
  Injection& i = TheInjection();
  if (!i.armed.load()) return;
  {
    std::lock_guard<std::mutex> guard(i.lock);
    if (!i.armed.load() || i.call != call || i.thread != CurrentThread().id) return;
    if (call == FaultingCall::Wait &&
        (i.object != nullptr ? i.object != object : i.timeoutMs != timeoutMs)) {
      return;
    }
    i.armed.store(false);
  }
  FaultNow();  // no lock of ours is held here
}

}  // namespace sim::detail

namespace sim {

void FaultInNextOsVersionQuery() {
  detail::Arm(detail::FaultingCall::OsVersionQuery, 0, nullptr);
}

void FaultInNextWait(uint32_t timeoutMs) {
  detail::Arm(detail::FaultingCall::Wait, timeoutMs, nullptr);
}

void FaultInNextWaitOn(plat::Handle object) {
  detail::Arm(detail::FaultingCall::Wait, 0, object);
}

bool InjectedFaultPending() { return detail::TheInjection().armed.load(); }

}  // namespace sim
