#include "npa/packet_writer.h"

#include <memory>
#include <new>
#include <string>

#include "channel/pipe_open.h"
#include "frame/locks.h"
#include "frame/log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/kernel.h"

namespace qen {

LockedWrite::LockedWrite(plat::Handle target, const uint8_t* buffer, uint32_t count,
                         uint32_t* bytesWritten, void* overlapped, plat::Handle writeMutex,
                         uint32_t writeMutexWaitMs)
    : target_(target),
      buffer_(buffer),
      count_(count),
      bytesWritten_(bytesWritten),
      overlapped_(overlapped),
      writeMutex_(writeMutex),
      writeMutexWaitMs_(writeMutexWaitMs) {}

bool LockedWrite::Attempt() {
  const bool ok = plat::WriteToFile(target_, buffer_, count_, bytesWritten_);
  lastErr_ = plat::LastError();
  return ok;
}

uint32_t LockedWrite::DotIt() {
  // The wait's result is not examined: an abandoned or failed wait still
  // lets the write go ahead, as a write that never happens would be worse.
  // Only a caller that set a time limit is told that another write held the
  // pipe for all of it.
  MutexLock hold(writeMutex_, writeMutexWaitMs_);
  if (hold.WaitResult() == plat::kWaitTimedOut) {
    lastErr_ = plat::kWaitTimedOut;
    if (log::On()) {
      log::Logf(log::kTrace, "Write::DotIt: hmtxWrite WAIT_TIMEOUT after %d ms, not written",
                static_cast<int>(writeMutexWaitMs_));
    }
    return 0;
  }
  if (Attempt()) return 1;
  if (log::On()) {
    log::Logf(log::kTrace, "Write::DotIt: WriteFile error lastErr=%d, will sleep&retry",
              static_cast<int>(lastErr_));
  }
  plat::SleepMs(kWriteRetryPauseMs);
  if (Attempt()) return 1;
  if (log::On()) {
    log::Logf(log::kTrace, "Write::DotIt: Exit WriteFile error rc=API_FAIL, lastErr=%d",
              static_cast<int>(lastErr_));
  }
  return 0;
}

bool WriteOnce(IoFactory& io, const uint8_t* data, uint32_t length, uint32_t* bytesWritten,
               uint32_t writeMutexWaitMs) {
  *bytesWritten = 0;
  // The printer's current path, asked again for the retry after a failed
  // attempt (its discovery run may have found the printer under a new path).
  const plat::Handle pipe = OpenUsbHandle(io, kWritePipe);
  io.writePipe.store(pipe);
  if (pipe == plat::kInvalidHandle) return false;

  uint32_t result = 0;
  {
    std::unique_ptr<LockedWrite> command(
        new (std::nothrow) LockedWrite(pipe, data, length, bytesWritten, nullptr, io.hmtxWrite,
                                       writeMutexWaitMs));
    if (command) result = command->DotIt();
  }
  // This sender's own handle, whatever the member holds by now.
  plat::CloseObject(pipe);
  return result == 1;
}

}  // namespace qen
