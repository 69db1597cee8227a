#include "frame/module_threads.h"

#include <atomic>

#include "frame/log.h"
#include "platform/clock.h"

namespace qen {
namespace {

// How long detach lets the threads it meets mark themselves leaving, all
// together. By then shutdown has told every one of them to end, so a thread
// not marked within it is stuck in code that is not the module's own.
constexpr uint32_t kLeaveWaitMs = 1000;
constexpr uint32_t kLeavePollMs = 10;
// How long a thread ended by force may take until its handle is signalled.
constexpr uint32_t kForcedEndWaitMs = 5000;

enum SlotState : uint32_t { kFree, kBusy, kRunning, kLeaving };

// One started thread. A slot is taken (kFree to kBusy) by one caller at a
// time, which then fills it in or frees it; the thread itself only moves its
// own slot from kRunning to kLeaving.
struct ThreadSlot {
  std::atomic<uint32_t> state{kFree};
  std::atomic<uint32_t> threadId{0};
  plat::Handle handle = nullptr;  // written only while kBusy
};
ThreadSlot g_slots[kMaxModuleThreads];

bool Take(ThreadSlot& slot, uint32_t from) {
  return slot.state.compare_exchange_strong(from, kBusy);
}

void Free(ThreadSlot& slot) {
  plat::CloseAndForget(slot.handle);
  slot.threadId.store(0);
  slot.state.store(kFree);
}

bool Ended(const ThreadSlot& slot) {
  return plat::WaitForObject(slot.handle, 0) == plat::kWaitSignalled;
}

// Frees the slot if its thread has ended; true when it did.
bool ForgetIfEnded(ThreadSlot& slot) {
  for (uint32_t from : {kRunning, kLeaving}) {
    if (!Take(slot, from)) continue;
    if (Ended(slot)) {
      Free(slot);
      return true;
    }
    slot.state.store(from);
    return false;
  }
  return false;
}

ThreadSlot* TakeFreeSlot() {
  for (ThreadSlot& slot : g_slots) {
    if (Take(slot, kFree)) return &slot;
  }
  return nullptr;
}

// Detach: waits until the slot's thread has ended or marked itself leaving,
// at most until the common deadline.
void AwaitLeaving(const ThreadSlot& slot, uint32_t start) {
  while (slot.state.load() == kRunning && plat::TickCount() - start < kLeaveWaitMs) {
    if (plat::WaitForObject(slot.handle, kLeavePollMs) == plat::kWaitSignalled) return;
  }
}

}  // namespace

plat::Handle StartModuleThread(plat::ThreadProc proc, void* argument, uint32_t* threadId) {
  ThreadSlot* slot = TakeFreeSlot();
  if (slot == nullptr) {
    ForgetEndedModuleThreads();
    slot = TakeFreeSlot();
  }
  if (slot == nullptr) {
    plat::SetLastErrorCode(plat::err::kNotEnoughMemory);
    return nullptr;
  }
  uint32_t id = 0;
  const plat::Handle thread = plat::StartThread(proc, argument, true, &id);
  if (thread != nullptr) slot->handle = plat::DuplicateObjectHandle(thread);
  if (slot->handle == nullptr) {
    // Not started, or no handle to wait on: a thread detach could not account
    // for is not let run.
    if (thread != nullptr) {
      plat::TerminateThreadObject(thread, 0);
      plat::CloseObject(thread);
    }
    Free(*slot);
    return nullptr;
  }
  slot->threadId.store(id);
  slot->state.store(kRunning);
  if (threadId != nullptr) *threadId = id;
  return thread;
}

void LeaveModuleThread() {
  const uint32_t self = plat::CurrentThreadId();
  for (ThreadSlot& slot : g_slots) {
    if (slot.threadId.load() != self) continue;
    // Another thread may hold the slot for a moment (to wake this one, or to
    // ask whether it has ended); it hands the slot back as running.
    for (;;) {
      uint32_t state = kRunning;
      if (slot.state.compare_exchange_strong(state, kLeaving) || state != kBusy) break;
      plat::SleepMs(0);
    }
    break;
  }
  plat::EndCurrentThread(0);
}

void WakeModuleThreads() {
  for (ThreadSlot& slot : g_slots) {
    if (!Take(slot, kRunning)) continue;
    plat::WakeAlertableThread(slot.handle);
    slot.state.store(kRunning);
  }
}

size_t ForgetEndedModuleThreads() {
  size_t running = 0;
  for (ThreadSlot& slot : g_slots) {
    const uint32_t state = slot.state.load();
    if (state == kFree) continue;
    if (!ForgetIfEnded(slot)) ++running;
  }
  return running;
}

void EndEveryModuleThread() {
  const uint32_t start = plat::TickCount();
  for (ThreadSlot& slot : g_slots) {
    if (slot.state.load() == kFree) continue;
    AwaitLeaving(slot, start);
    const uint32_t state = slot.state.load();
    if ((state != kRunning && state != kLeaving) || !Take(slot, state)) continue;
    if (!Ended(slot)) {
      // A leaving thread has nothing left to do: the forced end only spares
      // it the loader lock. One that is still working is reported.
      if (state != kLeaving && log::On()) {
        log::DebugPrintf("USB32DLL: DLL_PROCESS_DETACH: thread %u did not end, terminating it\n",
                         slot.threadId.load());
      }
      if (!plat::TerminateThreadObject(slot.handle, 0) ||
          plat::WaitForObject(slot.handle, kForcedEndWaitMs) != plat::kWaitSignalled) {
        if (log::On()) {
          log::DebugPrintf("USB32DLL: DLL_PROCESS_DETACH: error:%d ending thread %u\n",
                           static_cast<int>(plat::LastError()), slot.threadId.load());
        }
      }
    }
    Free(slot);
  }
}

}  // namespace qen
