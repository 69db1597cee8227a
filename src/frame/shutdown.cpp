#include "frame/shutdown.h"

#include <atomic>
#include <vector>

#include "channel/read_thread.h"
#include "channel/response_queue.h"
#include "frame/export.h"
#include "frame/guard.h"
#include "frame/locks.h"
#include "frame/log.h"
#include "frame/module_state.h"
#include "frame/module_threads.h"
#include "frame/usb_printer.h"
#include "npa/packet.h"
#include "npa/packet_writer.h"
#include "platform/clock.h"
#include "platform/kernel.h"

namespace qen {
namespace {

constexpr uint32_t kMapWaitMs = 7000;
constexpr uint32_t kThreadEndWaitMs = 5000;
// How long setThreadToShutdown lets a write in progress keep the pipe before
// it gives the wake-up packet up: one write with its retry after 750 ms fits.
// Without the packet the thread still sees the flag when its read ends.
constexpr uint32_t kWakeUpWriteMutexWaitMs = 2000;
constexpr uint32_t kShutdownMapWaitMs = 500;
// How long NetShutdown lets read threads end by themselves once
// dllProcessDetach is set, all of them together: every thread sees the flag
// at once. A thread in its read wait is woken to look at the flag, so the
// normal case takes a fraction of that; the rest covers the pause after a read
// error (500 ms), a round of failed pipe opens, and a host callback that
// takes a while, with room to spare.
constexpr uint32_t kSelfEndWaitMs = 5000;
constexpr uint32_t kExitCodePauseMs = 100;
// The whole queue walk's waits for hmtxNetWrite and hmtxResponseDeque, all
// printers together: one printer's wait. A NetWrite gives up at once when it
// sees dllProcessDetach; one that does not leave in time (a write the printer
// does not take, a busy pause already begun) keeps its queue, which the
// printer's release frees.
constexpr uint32_t kQueueWalkMs = 400;

// One time limit shared by several waits.
class Deadline {
 public:
  explicit Deadline(uint32_t budgetMs) : start_(plat::TickCount()), budget_(budgetMs) {}
  uint32_t RemainingMs() const {
    const uint32_t spent = plat::TickCount() - start_;
    return spent >= budget_ ? 0 : budget_ - spent;
  }

 private:
  const uint32_t start_;
  const uint32_t budget_;
};

// Read threads that could be neither stopped nor ended by force, and read
// threads that called NetShutdown from the host's callback: what they may
// still use is kept alive for as long as one of them runs. Their handles
// are kept here to ask later whether they have ended after all; a thread
// beyond the room is counted for good.
constexpr size_t kMaxUnstoppable = 32;
std::atomic<plat::Handle> g_unstoppable[kMaxUnstoppable];
std::atomic<int> g_unstoppableUncounted{0};

// Keeps the handle of a thread that has not ended; takes it over.
void KeepUnstoppable(plat::Handle thread) {
  for (auto& slot : g_unstoppable) {
    plat::Handle empty = nullptr;
    if (slot.compare_exchange_strong(empty, thread)) return;
  }
  plat::CloseObject(thread);
  g_unstoppableUncounted.fetch_add(1);
}

bool ThreadHasEnded(plat::Handle thread) {
  uint32_t code = plat::kStillActive;
  return plat::GetThreadExitCode(thread, &code) && code != plat::kStillActive;
}

// Stops one read thread that has not ended within the self-end wait: only a
// thread that is truly stuck (in the host's callback, say) is left, and it is
// ended by force. The handle is taken over from hReadThread first, so the
// thread cannot close it meanwhile.
bool ShutDownReadThread(IoFactory& io) {
  const plat::Handle thread = io.hReadThread.exchange(nullptr);
  if (thread == nullptr) return true;  // it gave its handle up just now

  bool ended = false;
  for (int ask = 0; ask < 2 && !ended; ++ask) {
    ended = ThreadHasEnded(thread);
    if (!ended) plat::SleepMs(kExitCodePauseMs);
  }
  if (!ended && !ThreadHasEnded(thread)) {
    if (plat::TerminateThreadObject(thread, 0)) {
      QEN_LOG_STAMPED("%s.%u ShutDownReadThread(): successfully terminated readthread:%d",
                      log::HandleNumber(thread));
      // What it kept for its life is no one's now.
      FreeStateOfEndedReadThread(io);
      ended = true;
    } else {
      QEN_LOG_STAMPED("%s.%u ShutDownReadThread(): Error:%d terminating readthread:%d",
                      static_cast<int>(plat::LastError()), log::HandleNumber(thread));
    }
  } else {
    ended = true;
  }
  if (ended) {
    plat::CloseObject(thread);
  } else {
    KeepUnstoppable(thread);
  }
  return ended;
}

// Stops every read thread, without the printer table: a host callback that
// calls an export taking the table can finish, and its thread end by itself.
// The threads end side by side within one wait; those still running after it
// are ended by force. `running` tells, per printer, whether its thread ran
// when the shutdown began; each such thread is reported once stopped,
// whichever way it ended. Returns, per printer, whether its response queue
// may be closed: not while a thread of the printer may still run.
std::vector<bool> StopReadThreads(const std::vector<UsbPrinter*>& printers,
                                  const std::vector<bool>& running) {
  const Deadline selfEnd(kSelfEndWaitMs);
  for (UsbPrinter* printer : printers) {
    IoFactory& io = printer->ioFactory;
    if (!CalledOnReadThread(io)) WaitForReadThreadEnd(io, selfEnd.RemainingMs());
  }
  std::vector<bool> queueFree(printers.size(), true);
  for (size_t i = 0; i < printers.size(); ++i) {
    IoFactory& io = printers[i]->ioFactory;
    if (CalledOnReadThread(io)) {
      // NetShutdown from the host's packet callback: the thread cannot wait
      // for itself, nor be ended under its own caller. It ends by itself when
      // the callback returns; until then its queue stays, and detach asks
      // whether it has ended before the printers go.
      if (const plat::Handle own = io.hReadThread.exchange(nullptr)) KeepUnstoppable(own);
      QEN_LOG("NetShutdown(): called on the readThread of hBidi:%d, it ends after the callback\n",
              printers[i]->hBidi);
      queueFree[i] = false;
      continue;
    }
    if (!running[i] && io.hReadThread.load() == nullptr) continue;
    if (ShutDownReadThread(io)) {
      QEN_LOG("NetShutdown(): a readThread is terminated");
    } else {
      QEN_LOG("NetShutdown(): Unable to terminate a readThread\n");
      queueFree[i] = false;  // the thread may still use the queue
    }
  }
  return queueFree;
}

// Closes one of the queue's objects, logs how that went, and forgets it.
void CloseQueueObject(plat::Handle& member, const char* closedFormat, const char* failedFormat) {
  if (member == nullptr) return;
  const plat::Handle handle = member;
  const bool closed = plat::CloseObject(handle);
  const int error = static_cast<int>(plat::LastError());
  QEN_LOG(closed ? closedFormat : failedFormat, error, log::HandleNumber(handle));
  member = nullptr;
}

// Empties the printer's response queue and closes its mutex and semaphore,
// once no NetWrite is inside the channel any more.
void CloseResponseQueue(IoFactory& io, HBIDI handle, const Deadline& walk) {
  MutexLock quiet(io.hmtxNetWrite, walk.RemainingMs());
  if (!quiet.Held()) {
    QEN_LOG("NetShutdown(): hBidi:%d, a NetWrite is still running, its response queue is left "
            "to the printer's release \n",
            handle);
    return;
  }
  if (!DrainResponseQueue(io, walk.RemainingMs())) {
    QEN_LOG("NetShutdown(): hBidi:%d, hmtxResponseDeque WAIT_TIMEOUT, its response queue is "
            "left to the printer's release \n",
            handle);
    return;
  }
  CloseQueueObject(io.hmtxResponseDeque,
                   "NetShutdown(): error:%d, closed handle:%d, to hmtxResponseDeque \n",
                   "NetShutdown(): error:%d, closing handle:%d, to hmtxResponseDeque \n");
  CloseQueueObject(io.hSemResponse,
                   "while DLL_PROCESS_DETACH, error:%d, closed handle:%d, hSemResponse \n",
                   "while DLL_PROCESS_DETACH, error:%d, closing handle:%d, hSemResponse \n");
}

}  // namespace

bool setThreadToShutdown(HBIDI handle, bool clearCallback) {
  const int tid = static_cast<int>(plat::CurrentThreadId());
  const uint32_t start = plat::TickCount();
  auto elapsed = [start] { return static_cast<int>(plat::TickCount() - start); };

  log::LogSingleLinef("%d setThreadToShutdown(%d): Entering, waitFor hmtxDevHbidiMap", tid,
                      handle);
  MutexLock hold(hmtxDevHbidiMap, kMapWaitMs);
  if (!hold.Held()) {
    log::LogSingleLinef("%d %s Totaltime=%d mil sec, rc=false.", tid,
                        "setThreadToShutdown(): Error hmtxDevHbidiMap WAIT_TIMEOUT 7 sec,",
                        elapsed());
    return false;
  }
  UsbPrinter* printer = validateBidiHandle(handle);
  if (printer == nullptr) {
    hold.Release();
    log::LogSingleLinef("%d setThreadToShutdown(%d): %s Totaltime=%d mil sec, rc=true.", tid,
                        handle, "Exit id not found in devHbidiMap", elapsed());
    return true;
  }
  IoFactory& io = printer->ioFactory;
  if (io.hReadThread.load() == nullptr) {
    hold.Release();
    log::LogSingleLinef("%d %s Totaltime=%d mil sec, rc=true.", tid,
                        "setThreadToShutdown(): Exit readThread == NULL", elapsed());
    return true;
  }
  if (clearCallback) io.pfnCallBack.store(nullptr);
  io.released.store(1);
  log::LogSingleLine("setThreadToShutdown(): set ioFactory.released = TRUE.");
  // The rest concerns this printer only: the wake-up write may wait for a
  // write in progress and the thread's end for an answer, and no other
  // printer's calls are kept waiting for either.
  hold.Release();

  // The printer answers the loop-back packet, so the read thread's pending
  // read returns and the thread sees the flag.
  uint32_t written = 0;
  if (!WriteOnce(io, LOOP_BACK_NPA_CMD, kLoopBackNpaCmdLength, &written,
                 kWakeUpWriteMutexWaitMs)) {
    log::LogSingleLinef("%d setThreadToShutdown(%d): Exit write of LOOP_BACK failed, Totaltime=%d rc=%d.",
                        tid, handle, elapsed(), 0);
    return false;
  }
  // While a request of the printer waits for its answer the thread cannot end
  // yet; that NetWrite completes the stop once the answer is in (it looks at
  // `released` after clearing rspExpected, this looks at rspExpected after
  // setting `released`, so one of the two sees the other).
  if (!CalledOnReadThread(io) && io.rspExpected.load() == 0) {
    WaitForReadThreadEnd(io, kThreadEndWaitMs);
  }
  log::LogSingleLinef("%d setThreadToShutdown(%d): LOOP_BACK_NPA_CMD write successful, CurrTime=%d",
                      tid, handle, elapsed());
  log::LogSingleLinef("%d setThreadToShutdown(%d): Exit TotalTime=%d, rc=true.", tid, handle,
                      elapsed());
  return true;
}

void NetShutdownBody() {
  // Which threads run is noted before the flag is set: from then on a thread
  // may end by itself at any moment.
  const std::vector<UsbPrinter*> printers = PrintersInKeyOrder();
  std::vector<bool> running(printers.size());
  for (size_t i = 0; i < printers.size(); ++i) {
    running[i] = printers[i]->ioFactory.hReadThread.load() != nullptr;
  }
  g_netShutdownCalled.store(1);
  g_dllProcessDetach.store(1);
  // Idle read threads wait for their read without looking at the flag; this
  // ends their wait.
  WakeModuleThreads();

  // A query waiting for its answer wakes now and gives up, seeing the flag.
  for (UsbPrinter* printer : printers) {
    plat::ReleaseSemaphoreObject(printer->ioFactory.hSemResponse, 1);
  }
  const std::vector<bool> queueFree = StopReadThreads(printers, running);

  MutexLock hold(hmtxDevHbidiMap, kShutdownMapWaitMs);
  if (!hold.Held()) {
    QEN_LOG("NetShutdown(): WaitForSingelObject hmtxDevHbidiMap rc=WAIT_TIMEOUT");
  }
  const Deadline walk(kQueueWalkMs);
  for (size_t i = 0; i < printers.size(); ++i) {
    if (queueFree[i]) CloseResponseQueue(printers[i]->ioFactory, printers[i]->hBidi, walk);
  }
}

bool EveryReadThreadStopped() {
  int unstoppable = g_unstoppableUncounted.load();
  for (auto& slot : g_unstoppable) {
    const plat::Handle thread = slot.load();
    if (thread == nullptr) continue;
    if (ThreadHasEnded(thread)) {
      plat::Handle expected = thread;
      if (slot.compare_exchange_strong(expected, nullptr)) plat::CloseObject(thread);
      continue;
    }
    ++unstoppable;
  }
  if (unstoppable == 0) return true;
  QEN_LOG("DLL_PROCESS_DETACH: %d readThread(s) could not be stopped, the printer objects are "
          "kept \n",
          unstoppable);
  return false;
}

}  // namespace qen

QEN_EXPORT void QEN_CALL NetClose(uint32_t hBidi) {
  qen::GuardedVoid("%s.%uNetClose Exception\n", [&] {
    const qen::HBIDI handle = static_cast<qen::HBIDI>(hBidi);
    qen::log::LogSingleLinef("Got NetClose(%d):", handle);
    qen::setThreadToShutdown(handle, true);
    qen::log::LogSingleLinef("NetClose(%d): exit", handle);
  });
}

QEN_EXPORT void QEN_CALL NetShutdown(void) {
  qen::GuardedVoid("%s.%uNetShutdown Exception\n", [] { qen::NetShutdownBody(); });
}
