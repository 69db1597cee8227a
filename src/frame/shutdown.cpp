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
#include "frame/usb_printer.h"
#include "npa/packet.h"
#include "npa/packet_writer.h"
#include "platform/clock.h"
#include "platform/kernel.h"

namespace qen {
namespace {

constexpr uint32_t kMapWaitMs = 7000;
constexpr uint32_t kThreadEndWaitMs = 5000;
constexpr uint32_t kShutdownMapWaitMs = 500;
constexpr uint32_t kQueueWaitMs = 400;
// How long NetShutdown lets a read thread end by itself once dllProcessDetach
// is set. A thread in its read wait looks at the flag every 100 ms, so the
// normal case takes a fraction of that; the rest covers the pause after a read
// error (500 ms) and a round of failed pipe opens, with room to spare. All
// threads see the flag at once, so the waits overlap.
constexpr uint32_t kSelfEndWaitMs = 5000;
constexpr uint32_t kExitCodePauseMs = 100;
// How long NetShutdown waits for a NetWrite still inside the printer's channel
// before it leaves the queue and its handles to the printer's release; a
// NetWrite gives up at once when it sees dllProcessDetach, except for a pause
// already begun (5000 ms between busy resends).
constexpr uint32_t kNetWriteQuietMs = 6000;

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

// Stops one read thread. In the normal case the thread has seen
// dllProcessDetach and ends by itself; only a thread that is truly stuck (in
// the host's callback, say) is ended by force. The handle is taken over from
// hReadThread first, so the thread cannot close it meanwhile.
bool ShutDownReadThread(IoFactory& io) {
  if (WaitForReadThreadEnd(io, kSelfEndWaitMs)) return true;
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
void CloseResponseQueue(IoFactory& io, HBIDI handle) {
  MutexLock quiet(io.hmtxNetWrite, kNetWriteQuietMs);
  if (!quiet.Held()) {
    QEN_LOG("NetShutdown(): hBidi:%d, a NetWrite is still running, its response queue is left "
            "to the printer's release \n",
            handle);
    return;
  }
  if (!DrainResponseQueue(io, kQueueWaitMs)) {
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

  // The printer answers the loop-back packet, so the read thread's pending
  // read returns and the thread sees the flag.
  uint32_t written = 0;
  if (!WriteOnce(io, LOOP_BACK_NPA_CMD, kLoopBackNpaCmdLength, &written)) {
    hold.Release();
    log::LogSingleLinef("%d setThreadToShutdown(%d): Exit write of LOOP_BACK failed, Totaltime=%d rc=%d.",
                        tid, handle, elapsed(), 0);
    return false;
  }
  if (!CalledOnReadThread(io)) WaitForReadThreadEnd(io, kThreadEndWaitMs);
  hold.Release();
  log::LogSingleLinef("%d setThreadToShutdown(%d): LOOP_BACK_NPA_CMD write successful, CurrTime=%d",
                      tid, handle, elapsed());
  log::LogSingleLinef("%d setThreadToShutdown(%d): Exit TotalTime=%d, rc=true.", tid, handle,
                      elapsed());
  return true;
}

void NetShutdownBody() {
  g_netShutdownCalled.store(1);
  g_dllProcessDetach.store(1);

  MutexLock hold(hmtxDevHbidiMap, kShutdownMapWaitMs);
  if (!hold.Held()) {
    QEN_LOG("NetShutdown(): WaitForSingelObject hmtxDevHbidiMap rc=WAIT_TIMEOUT");
  }
  const std::vector<UsbPrinter*> printers = PrintersInKeyOrder();
  // A query waiting for its answer wakes now and gives up, seeing the flag.
  for (UsbPrinter* printer : printers) {
    plat::ReleaseSemaphoreObject(printer->ioFactory.hSemResponse, 1);
  }
  for (UsbPrinter* printer : printers) {
    IoFactory& io = printer->ioFactory;
    if (CalledOnReadThread(io)) {
      // NetShutdown from the host's packet callback: the thread cannot wait
      // for itself, nor be ended under its own caller. It ends by itself when
      // the callback returns; until then its queue stays, and detach asks
      // whether it has ended before the printers go.
      if (const plat::Handle own = io.hReadThread.exchange(nullptr)) KeepUnstoppable(own);
      QEN_LOG("NetShutdown(): called on the readThread of hBidi:%d, it ends after the callback\n",
              printer->hBidi);
      continue;
    }
    if (io.hReadThread.load() != nullptr) {
      if (ShutDownReadThread(io)) {
        QEN_LOG("NetShutdown(): a readThread is terminated");
      } else {
        QEN_LOG("NetShutdown(): Unable to terminate a readThread\n");
        continue;  // the thread may still use the queue
      }
    }
    CloseResponseQueue(io, printer->hBidi);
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
