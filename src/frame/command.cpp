/*
 * Runs one device control request from arguments stored at construction and keeps its error code.
 * Both DotIt versions go through Issue, the locked one inside a mutex, so the result and LastError
 * mean the same in either.
 */
#include "frame/command.h"

#include "frame/locks.h"
#include "platform/devices.h"
#include "platform/kernel.h"

namespace qen {

IoctlCommand::IoctlCommand(plat::Handle target, uint32_t code, void* in, uint32_t inSize,
                           void* out, uint32_t outSize, uint32_t* bytesReturned, void* overlapped)
    : target_(target),
      code_(code),
      in_(in),
      inSize_(inSize),
      out_(out),
      outSize_(outSize),
      bytesReturned_(bytesReturned),
      overlapped_(overlapped) {}

uint32_t IoctlCommand::Issue() {
  const bool ok =
      plat::DeviceControl(target_, code_, in_, inSize_, out_, outSize_, bytesReturned_);
  // Read straight after the request, before another system call can overwrite it.
  lastError_ = plat::LastError();
  return ok ? 1 : 0;
}

uint32_t IoctlCommand::DotIt() { return Issue(); }

LockedIoctlCommand::LockedIoctlCommand(plat::Handle target, uint32_t code, void* in,
                                       uint32_t inSize, void* out, uint32_t outSize,
                                       uint32_t* bytesReturned, void* overlapped,
                                       plat::Handle mutex)
    : IoctlCommand(target, code, in, inSize, out, outSize, bytesReturned, overlapped),
      mutex_(mutex) {}

uint32_t LockedIoctlCommand::DotIt() {
  MutexLock hold(mutex_);
  // The error code is saved before the mutex is released, so the release cannot disturb it.
  return Issue();
}

}  // namespace qen
