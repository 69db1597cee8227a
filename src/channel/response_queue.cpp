/*
 * Hands responses from one thread to another through a deque guarded by one mutex, with a
 * semaphore as the wake-up signal. Insertion and taking work at the front, eviction at the back.
 * Discarding resets entries, drop count and signal together, while draining removes entries only.
 */
#include "channel/response_queue.h"

#include <utility>

#include "frame/locks.h"
#include "frame/log.h"
#include "platform/kernel.h"

namespace qen {

bool QueueResponse(IoFactory& io, HBIDI handle, ResponseBlock block, uint32_t requestNumber) {
  uint32_t dropped = 0;
  {
    MutexLock hold(io.hmtxResponseDeque);
    if (!hold.Held()) return false;
    if (io.responseQueue.size() >= kMaxQueuedResponses) {
      io.responseQueue.pop_back();
      dropped = ++io.droppedResponses;
    }
    io.responseQueue.push_front(QueuedResponse{std::move(block), requestNumber});
  }
  // The count runs on until DiscardQueuedResponses zeroes it, so a lasting overflow logs at drops
  // 1, 1000, 2000 and so on.
  if (dropped == 1 || (dropped != 0 && dropped % kDropsPerLogLine == 0)) {
    QEN_LOG_STAMPED(
        "%s.%u ReadPort[hBidi:%d](): response queue full (%d entries), dropped the oldest "
        "response, %u dropped since the last request \n",
        handle, static_cast<int>(kMaxQueuedResponses), dropped);
  }
  // Signalled after the push and outside the lock's scope, so a woken waiter need not wait for
  // this thread to leave the mutex.
  plat::ReleaseSemaphoreObject(io.hSemResponse, 1);
  return true;
}

bool TakeNewestResponse(IoFactory& io, QueuedResponse* response) {
  MutexLock hold(io.hmtxResponseDeque);
  if (!hold.Held() || io.responseQueue.empty()) return false;
  *response = std::move(io.responseQueue.front());
  io.responseQueue.pop_front();
  if (io.responseQueue.empty()) plat::WaitForObject(io.hSemResponse, 0);
  return true;
}

DiscardedResponses DiscardQueuedResponses(IoFactory& io) {
  DiscardedResponses discarded;
  MutexLock hold(io.hmtxResponseDeque);
  if (!hold.Held()) return discarded;
  discarded.queued = static_cast<uint32_t>(io.responseQueue.size());
  discarded.dropped = io.droppedResponses;
  io.responseQueue.clear();
  io.droppedResponses = 0;
  plat::WaitForObject(io.hSemResponse, 0);
  return discarded;
}

bool DrainResponseQueue(IoFactory& io, uint32_t timeoutMs) {
  for (;;) {
    // Locked afresh for each entry, so timeoutMs bounds each wait, not the whole drain.
    MutexLock hold(io.hmtxResponseDeque, timeoutMs);
    if (!hold.Held()) return false;
    if (io.responseQueue.empty()) return true;
    io.responseQueue.pop_front();
  }
}

}  // namespace qen
