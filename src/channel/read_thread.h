// The printer's read thread, ReadPort: it owns the read pipe (PIPE01), runs
// one reassembly pass per opening of the pipe, and delivers each complete
// response either to the host's callback (unsolicited packets, command byte
// 0xF0 to 0xFF) or to the front of the printer's response queue. It runs
// while the printer is open or a reply is awaited, and ends by itself when
// neither holds, when the module shuts down, or after the read pipe could not
// be opened for MAX_TIME_TO_OPEN.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "channel/io_factory.h"
#include "channel/reassembly.h"
#include "frame/printer_registry.h"

namespace qen {

// What a read thread allocates for its life, and the response it is handing
// on. It is kept in the printer's channel (IoFactory::readState) rather than
// on the thread's stack: a thread ended by force skips the destructors of its
// frames, and what they owned would be lost. The thread that made it owns it
// until its end; no later thread replaces it.
struct ReadThreadState {
  explicit ReadThreadState(uint32_t readPktSize) : reassembler(readPktSize) {}
  ResponseReassembler reassembler;
  ResponseBlock delivering;  // released as soon as the host's callback returns
};

constexpr uint32_t MAX_TIME_TO_OPEN = 120000;  // ms; logged as 2 min

// The thread procedure. The argument is the printer's HBIDI, zero-extended to
// the width of a pointer. The thread ends itself with exit code 0.
uint32_t ReadPort(void* argument);

// Starts the printer's read thread when hReadThread is zero and returns the
// new thread's handle; null when a thread already runs, none could be
// started, or shutdown has begun (a thread that NetShutdown gave up waiting
// for may still run then, without a handle in hReadThread). The thread is
// started suspended and resumed only after its handle is stored, so a thread
// that ends at once never leaves a stale handle behind. Only one caller at a
// time per printer (NetWrite holds hmtxNetWrite).
plat::Handle StartReadThread(IoFactory& io, HBIDI handle);

// Whether the caller is the printer's running read thread: the host called
// an export from its packet callback. Such a caller cannot wait for the
// thread to end; the thread ends by itself once the callback has returned.
bool CalledOnReadThread(const IoFactory& io);

// Frees the state a read thread left in the channel because it was ended by
// force. Only once that thread has ended (or when none runs).
void FreeStateOfEndedReadThread(IoFactory& io);

// Waits, at most timeoutMs, until the printer's read thread has given up its
// handle on the way out (hReadThread back to zero). The handle itself is not
// touched, since the ending thread closes it. True when it has.
bool WaitForReadThreadEnd(IoFactory& io, uint32_t timeoutMs);

}  // namespace qen
