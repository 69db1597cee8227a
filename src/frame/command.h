// One-shot command objects: created for one system call, run once with DotIt,
// destroyed right after. They own none of the buffers they are given.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace qen {

class Command {
 public:
  virtual ~Command() = default;
  virtual uint32_t DotIt() = 0;
};

// One device I/O control request.
class IoctlCommand : public Command {
 public:
  IoctlCommand(plat::Handle target, uint32_t code, void* in, uint32_t inSize, void* out,
               uint32_t outSize, uint32_t* bytesReturned, void* overlapped);
  // 1 when the request succeeded, else 0.
  uint32_t DotIt() override;
  uint32_t LastError() const { return lastError_; }

 protected:
  uint32_t Issue();

  plat::Handle target_;
  uint32_t lastError_ = 0;
  uint32_t code_;
  void* in_;
  uint32_t inSize_;
  void* out_;
  uint32_t outSize_;
  uint32_t* bytesReturned_;
  void* overlapped_;  // always null: the request is synchronous
};

// The same request with a mutex held around the system call.
class LockedIoctlCommand : public IoctlCommand {
 public:
  LockedIoctlCommand(plat::Handle target, uint32_t code, void* in, uint32_t inSize, void* out,
                     uint32_t outSize, uint32_t* bytesReturned, void* overlapped,
                     plat::Handle mutex);
  uint32_t DotIt() override;

 private:
  plat::Handle mutex_;  // not owned
};

}  // namespace qen
