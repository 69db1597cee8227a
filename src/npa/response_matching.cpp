/*
 * Pairs each request to a printer with its answer, taken from the response queue and checked by
 * request number and command byte. A sender calls PrepareForRequest, writes its packet, then calls
 * GetResponse, or OweAnswer if it wants no reply. PrepareForRequest waits out an owed answer,
 * moves io.requestNumber on and empties the queue, so that GetResponse can tell old responses from
 * new. The request number and io.unclaimed live in the IoFactory and no lock is taken here for the
 * sequence; NetWrite holds hmtxNetWrite across it.
 */
#include "npa/response_matching.h"

#include <cstring>

#include "channel/read_thread.h"
#include "channel/response_queue.h"
#include "frame/log.h"
#include "frame/module_state.h"
#include "npa/packet.h"
#include "platform/clock.h"
#include "platform/kernel.h"

namespace qen {
namespace {

// Five waits that all time out, each with its pause, come to 5 * (3000 + 1000) = 20000 ms.
constexpr int kSlices = 5;
constexpr uint32_t kSliceMs = 3000;
constexpr uint32_t kPauseAfterFailedSliceMs = 1000;

void EnsureReadThread(IoFactory& io, HBIDI handle) {
  const plat::Handle started = StartReadThread(io, handle);
  if (started == nullptr) return;
  QEN_LOG_STAMPED(
      "%s.%u GetResponse[%d]:hReadThread not existing -  started ReadThread and gotten "
      "hReadThread:%d  \n",
      handle, log::HandleNumber(started));
}

// A line that begins with the calling thread's identifier in decimal and in
// hexadecimal, then the time stamp; the format's last field is one number.
void LogWithThread(const char* format, int value) {
  if (!log::On()) return;
  const int tid = static_cast<int>(plat::CurrentThreadId());
  const log::Stamp stamp = log::Now();
  log::Logf(log::kTrace, format, tid, tid, stamp.text, stamp.millis, value);
}

// Needs a response of at least four bytes, which a Match guarantees. The flags are handed over
// before the size test, so the caller has them even with kResponseTooLarge. A 40-byte response for
// a 32-byte buffer is not cut: nothing is copied and *length becomes 0. A null length counts as
// capacity 0 and ends there too, so the store after the copy never meets a null pointer.
int32_t DeliverResponse(const ResponseBlock& response, uint8_t* out, uint32_t* length,
                        uint8_t* flags) {
  if (flags != nullptr) *flags = response[kNpaFlagsOffset];
  if (out == nullptr) return kResponseDelivered;
  const uint32_t size = static_cast<uint32_t>(response.size());
  const uint32_t capacity = length != nullptr ? *length : 0;
  if (size > capacity) {
    if (length != nullptr) *length = 0;
    return kResponseTooLarge;
  }
  std::memcpy(out, response.data(), size);
  *length = size;
  return kResponseDelivered;
}

// Waits for the answer owed to a query written without a reply buffer, for
// what remains of its time; true when it came. Every response taken on the
// way, that answer included, is counted in *taken.
bool AwaitUnclaimedAnswer(IoFactory& io, HBIDI handle, const UnclaimedAnswer& owed,
                          uint32_t* taken) {
  // Unsigned subtraction stays right when the tick count wraps: written at 0xFFFFFF00 and now
  // 0x00000100 gives 512 ms.
  const uint32_t elapsed = plat::TickCount() - owed.writtenTick;
  uint32_t waitMs = elapsed < kUnclaimedAnswerWaitMs ? kUnclaimedAnswerWaitMs - elapsed : 0;
  // Without a read thread the answer may not have been read yet, however long ago the query was
  // written, so a minimum wait is granted.
  if (io.hReadThread.load() == nullptr && waitMs < kUnclaimedAnswerLeastWaitMs) {
    waitMs = kUnclaimedAnswerLeastWaitMs;
  }
  const uint32_t start = plat::TickCount();
  io.rspExpected.store(1);  // keeps the read thread reading while this waits
  bool came = false;
  while (!came && !ShuttingDown()) {
    QueuedResponse response;
    if (TakeNewestResponse(io, &response)) {
      ++*taken;
      // The request number has not been moved on yet, so the owed answer still carries the current
      // one.
      came = response.requestNumber == io.requestNumber.load() &&
             ClassifyResponse(response.bytes.data(), response.bytes.size(), owed.cmd, owed.sub) ==
                 ResponseKind::Match;
      continue;
    }
    const uint32_t spent = plat::TickCount() - start;
    // Tested only once the queue is empty, so responses already queued are looked at even when
    // waitMs is 0.
    if (spent >= waitMs) break;
    EnsureReadThread(io, handle);
    const uint32_t left = waitMs - spent;
    // Capped at one slice so that shutdown and the read thread are checked again at least every
    // 3000 ms. The result is not needed, as the loop looks in the queue either way.
    plat::WaitForObject(io.hSemResponse, left < kSliceMs ? left : kSliceMs);
  }
  io.rspExpected.store(0);
  return came;
}

}  // namespace

// There is room for one owed answer; PrepareForRequest clears it before the next query is written.
void OweAnswer(IoFactory& io, uint8_t cmd, uint8_t sub) {
  io.unclaimed = UnclaimedAnswer{true, cmd, sub, plat::TickCount()};
}

void PrepareForRequest(IoFactory& io, HBIDI handle) {
  uint32_t stale = 0;
  if (io.unclaimed.owed) {
    const UnclaimedAnswer owed = io.unclaimed;
    // Cleared before the wait, so an answer that never comes delays one request only.
    io.unclaimed = UnclaimedAnswer{};
    if (AwaitUnclaimedAnswer(io, handle, owed, &stale)) {
      // The owed answer was counted as well but has its own log line: three responses taken, the
      // last being the answer, leave two stale.
      --stale;
      QEN_LOG_STAMPED(
          "%s.%u NetWrite[%d]: discarded the answer to the query written without a reply "
          "buffer \n",
          handle);
    } else {
      QEN_LOG_STAMPED(
          "%s.%u NetWrite[%d]: no answer came to the query written without a reply buffer "
          "within %d ms \n",
          handle, static_cast<int>(kUnclaimedAnswerWaitMs));
    }
  }
  // Comes after the wait above, which compares with the old number. A response with the old number
  // that is queued only after the discard is still rejected by GetResponse.
  io.requestNumber.fetch_add(1);
  const DiscardedResponses discarded = DiscardQueuedResponses(io);
  stale += discarded.queued;
  if (stale != 0) {
    QEN_LOG_STAMPED(
        "%s.%u NetWrite[%d]: discarded %u responses that came before the request was written \n",
        handle, stale);
  }
  if (discarded.dropped != 0) {
    QEN_LOG_STAMPED(
        "%s.%u NetWrite[%d]: %u responses were dropped from the full response queue since the "
        "last request \n",
        handle, discarded.dropped);
  }
}

// Expects PrepareForRequest and the write to be done. Responses that don't fit the request are
// dropped for good, not put back.
int32_t GetResponse(IoFactory& io, HBIDI handle, uint8_t expectedCmd, uint8_t expectedSub,
                    uint8_t* out, uint32_t* length, uint8_t* flags) {
  EnsureReadThread(io, handle);

  int slice = 0;
  while (slice < kSlices && !ShuttingDown()) {
    QueuedResponse response;
    if (!TakeNewestResponse(io, &response)) {
      const uint32_t wait = plat::WaitForObject(io.hSemResponse, kSliceMs);
      if (wait != plat::kWaitSignalled) {
        LogWithThread(
            "[%d, %x], %s.%u GetResponse: returncode is:%d (! WAIT_OBJECT_0), so retry waiting "
            "after 1 sec\n",
            static_cast<int>(wait));
        plat::SleepMs(kPauseAfterFailedSliceMs);
        ++slice;
        EnsureReadThread(io, handle);
        continue;
      }
      if (!TakeNewestResponse(io, &response)) {
        // A signal with nothing in the queue uses up a slice, so repeated empty signals cannot
        // keep the loop going.
        ++slice;
        continue;
      }
    }

    const ResponseBlock& bytes = response.bytes;
    if (log::On()) {
      log::DumpData("GetResponse(): response in deque is:", bytes.data(),
                    static_cast<uint32_t>(bytes.size()), false);
      log::DumpToDebugger(bytes.data(), static_cast<uint16_t>(bytes.size()));
    }
    if (response.requestNumber != io.requestNumber.load()) {
      QEN_LOG_STAMPED(
          "%s.%u GetResponse: the response was read before the request was written, so delete, "
          "and LookAgain \n");
      // Any rejected response restores the full count: after four failed slices, an echo allows
      // five more. The time limit therefore runs from the last response seen, not from the call.
      slice = 0;
      continue;
    }
    switch (ClassifyResponse(bytes.data(), bytes.size(), expectedCmd, expectedSub)) {
      case ResponseKind::LoopBackEcho:
        log::LogSingleLine(
            "IoFactory::GetResponse(): found our LOOP_BACK_NPA_CMD rsp, delete,  LookAgain = TRUE");
        slice = 0;
        continue;
      case ResponseKind::Other:
        QEN_LOG_STAMPED("%s.%u GetResponse: the command byte is different, so delete, and LookAgain \n");
        slice = 0;
        continue;
      case ResponseKind::Match:
        return DeliverResponse(bytes, out, length, flags);
    }
  }

  // Shutdown ends here as well, with the same result and log line as a real timeout; *flags is
  // left unset.
  if (length != nullptr) *length = 0;
  LogWithThread(
      "[%d, %x], %s.%u GetResponse: RESPONSE_WAIT_TIMEOUT occured after a MAX of  %d ms, "
      "returning DEVERR_READFAIL \n",
      static_cast<int>(RESPONSE_WAIT_TIME));
  return DEVERR_READFAIL;
}

}  // namespace qen
