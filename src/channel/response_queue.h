// The printer's response queue: the read thread inserts each complete response
// at the front and signals hSemResponse (maximum count 1); the response
// matching takes the front entry, so the newest response is examined first.
#pragma once

#include <cstdint>

#include "channel/io_factory.h"

namespace qen {

// Inserts the block at the front under hmtxResponseDeque, then releases the
// semaphore by one (a release beyond the maximum fails and changes nothing).
// False when the queue's mutex could not be had; the block is dropped then.
bool QueueResponse(IoFactory& io, ResponseBlock block);

// Takes the front (newest) entry. False when the queue is empty or its mutex
// could not be had. When the queue becomes empty, a signal still pending for
// the entries already taken is consumed, so that the next wait is not woken
// by a response that is gone.
bool TakeNewestResponse(IoFactory& io, ResponseBlock* block);

// Empties the queue, waiting at most timeoutMs for its mutex. False when the
// mutex was not obtained: the queue is then left as it is.
bool DrainResponseQueue(IoFactory& io, uint32_t timeoutMs);

}  // namespace qen
