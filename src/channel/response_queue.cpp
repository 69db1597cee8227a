#include "channel/response_queue.h"

#include <utility>

#include "frame/locks.h"
#include "platform/kernel.h"

namespace qen {

bool QueueResponse(IoFactory& io, ResponseBlock block) {
  {
    MutexLock hold(io.hmtxResponseDeque);
    if (!hold.Held()) return false;
    io.responseQueue.push_front(std::move(block));
  }
  plat::ReleaseSemaphoreObject(io.hSemResponse, 1);
  return true;
}

bool TakeNewestResponse(IoFactory& io, ResponseBlock* block) {
  MutexLock hold(io.hmtxResponseDeque);
  if (!hold.Held() || io.responseQueue.empty()) return false;
  *block = std::move(io.responseQueue.front());
  io.responseQueue.pop_front();
  if (io.responseQueue.empty()) plat::WaitForObject(io.hSemResponse, 0);
  return true;
}

bool DrainResponseQueue(IoFactory& io, uint32_t timeoutMs) {
  for (;;) {
    MutexLock hold(io.hmtxResponseDeque, timeoutMs);
    if (!hold.Held()) return false;
    if (io.responseQueue.empty()) return true;
    io.responseQueue.pop_front();
  }
}

}  // namespace qen
