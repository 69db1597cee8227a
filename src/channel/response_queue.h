// The printer's response queue: the read thread inserts each complete response
// at the front and signals hSemResponse (maximum count 1); the response
// matching takes the front entry, so the newest response is examined first.
// The queue holds at most kMaxQueuedResponses entries: a printer that sends
// responses nobody asks for cannot make it grow without end.
#pragma once

#include <cstdint>

#include "channel/io_factory.h"
#include "frame/printer_registry.h"

namespace qen {

// One request is outstanding per printer, so a handful of entries covers the
// answer and what came with it; the rest is printer chatter.
constexpr size_t kMaxQueuedResponses = 64;
// While the queue stays full, one line in this many drops says how many went.
constexpr uint32_t kDropsPerLogLine = 1000;

// Inserts the block at the front under hmtxResponseDeque, stamped with the
// request number its first bytes were read under, then releases the semaphore
// by one (a release beyond the maximum fails and changes nothing). A full
// queue first drops its oldest entry, counted in droppedResponses and logged
// at the first drop and at every kDropsPerLogLine-th. False when the queue's
// mutex could not be had; the block is dropped then.
bool QueueResponse(IoFactory& io, HBIDI handle, ResponseBlock block, uint32_t requestNumber);

// Takes the front (newest) entry. False when the queue is empty or its mutex
// could not be had. When the queue becomes empty, a signal still pending for
// the entries already taken is consumed, so that the next wait is not woken
// by a response that is gone.
bool TakeNewestResponse(IoFactory& io, QueuedResponse* response);

// What emptying the queue before a request removed.
struct DiscardedResponses {
  uint32_t queued = 0;   // entries that were in the queue
  uint32_t dropped = 0;  // entries dropped from the full queue since the last emptying
};

// Empties the queue and takes over the count of dropped entries (the caller
// reports both). A pending signal goes with the entries.
DiscardedResponses DiscardQueuedResponses(IoFactory& io);

// Empties the queue, waiting at most timeoutMs for its mutex. False when the
// mutex was not obtained: the queue is then left as it is.
bool DrainResponseQueue(IoFactory& io, uint32_t timeoutMs);

}  // namespace qen
