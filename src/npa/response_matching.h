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
int32_t GetResponse(IoFactory& io, HBIDI handle, uint8_t expectedCmd, uint8_t expectedSub,
                    uint8_t* out, uint32_t* length, uint8_t* flags);

}  // namespace qen
