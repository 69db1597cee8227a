// The packet writer: every byte the module sends to a printer's data pipe goes
// through one LockedWrite, inside the one-shot write (open PIPE00, write,
// close).
#pragma once

#include <cstdint>

#include "channel/io_factory.h"
#include "frame/command.h"
#include "platform/types.h"

namespace qen {

// One synchronous write with a single retry after 750 ms, under the printer's
// hmtxWrite. It owns none of what it is given; the caller keeps the buffer and
// the count variable alive until DotIt returns. With a time limit for
// hmtxWrite, a write still waiting when it runs out is not made.
class LockedWrite : public Command {
 public:
  LockedWrite(plat::Handle target, const uint8_t* buffer, uint32_t count, uint32_t* bytesWritten,
              void* overlapped, plat::Handle writeMutex,
              uint32_t writeMutexWaitMs = plat::kInfinite);
  // 1: written (a short write counts, see *bytesWritten); 0: API_FAIL, both
  // attempts failed, or hmtxWrite not had within its time limit (last error
  // 258).
  uint32_t DotIt() override;
  // The thread's last-error value after the last attempt, successful or not.
  uint32_t LastErr() const { return lastErr_; }

 private:
  bool Attempt();

  plat::Handle target_;
  uint32_t lastErr_ = 0;
  const uint8_t* buffer_;
  uint32_t count_;
  uint32_t* bytesWritten_;
  void* overlapped_;          // always null: the write is synchronous
  plat::Handle writeMutex_;   // not owned
  uint32_t writeMutexWaitMs_;
};

// Pause between the two attempts of a write.
constexpr uint32_t kWriteRetryPauseMs = 750;

// The one-shot write: OpenUsbHandle(devName, "PIPE00"), LockedWrite::DotIt,
// close the pipe. True when DotIt returned 1; *bytesWritten receives the last
// attempt's count (0 when the pipe did not open). The IoFactory's writePipe
// member records the open handle meanwhile. writeMutexWaitMs bounds the wait
// for hmtxWrite (see LockedWrite).
bool WriteOnce(IoFactory& io, const uint8_t* data, uint32_t length, uint32_t* bytesWritten,
               uint32_t writeMutexWaitMs = plat::kInfinite);

}  // namespace qen
