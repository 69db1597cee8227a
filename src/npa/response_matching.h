// Matching the printer's answer to the request just sent: GetResponse starts
// the printer's read thread when none runs, waits on hSemResponse in five
// slices, and takes responses off the front of the queue until one answers the
// request; echoes of LOOP_BACK_NPA_CMD and responses with another command byte
// are discarded, and each discard starts a fresh set of slices.
#pragma once

#include <cstdint>

#include "channel/io_factory.h"
#include "frame/printer_registry.h"

namespace qen {

constexpr uint32_t RESPONSE_WAIT_TIME = 15000;  // ms, as logged: five slices of 3000 ms
constexpr int32_t kResponseDelivered = 0;
constexpr int32_t DEVERR_READFAIL = -17;        // no response within the slices
constexpr int32_t kResponseTooLarge = -18;      // the response did not fit the buffer

// out: where the matching response goes, header included; null when only the
// flags are wanted. length: in, the capacity of out; out, the bytes copied (0
// when nothing was copied); may be null. flags: byte 3 of the accepted
// response, also when it was too large to copy; may be null.
//
// Choices where the matching leaves room:
// - The queue is examined before every wait, so responses queued together
//   behind one signal are all looked at.
// - A signal with an empty queue (the entries were taken meanwhile) uses up
//   its slice, without the pause that follows a wait that timed out.
// - Once the module shuts down (dllProcessDetach) no further wait is made:
//   DEVERR_READFAIL at once.
// - A read thread that ended while this call waits (it found no reply awaited
//   just before the call began) is started again before the next slice.
// - A response read before the request now awaited was written (its request
//   number is older than the printer's) is discarded like one with another
//   command byte: it answers something else.
int32_t GetResponse(IoFactory& io, HBIDI handle, uint8_t expectedCmd, uint8_t expectedSub,
                    uint8_t* out, uint32_t* length, uint8_t* flags);

// How long the answer to a query written without a reply buffer is waited
// for, counted from that write: as long as a query waits for its own answer.
constexpr uint32_t kUnclaimedAnswerWaitMs = 20000;
// The least wait for it when the printer has no read thread running at the
// time, so that an answer waiting in the read pipe is read: one read pass.
constexpr uint32_t kUnclaimedAnswerLeastWaitMs = 3000;

// Notes that a query was written without a reply buffer (cmd, sub: its match
// criterion): its answer is owed, and the next request waits for it first.
void OweAnswer(IoFactory& io, uint8_t cmd, uint8_t sub);

// Called under hmtxNetWrite before a query or a print packet is written: so
// that nothing that came from the printer before the write can answer it.
// 1. An answer still owed to a query written without a reply buffer is
//    waited for (at most until kUnclaimedAnswerWaitMs after that write, and
//    at least kUnclaimedAnswerLeastWaitMs when no read thread was running)
//    and thrown away.
// 2. The printer's request number moves on, so that a response whose first
//    bytes were read before this moment is discarded by GetResponse, even
//    when it is queued only after the write.
// 3. The queue is emptied.
// Each of these that removed something logs a line with its count.
void PrepareForRequest(IoFactory& io, HBIDI handle);

}  // namespace qen
