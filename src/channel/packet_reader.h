// One timed read from a printer's read pipe (PIPE01): ask for at most `size`
// bytes, wait at most 1000 ms, hand back what arrived. On a hard read error the
// pipe is closed and the reader pauses 500 ms.
#pragma once

#include <cstdint>

#include "channel/reassembly.h"
#include "platform/types.h"

namespace qen {

struct ReadPktResult {
  bool pipeClosed;  // the reader closed hPort after a read error
};

// Asked when a read's wait is woken by a routine queued to the thread (see
// plat::WakeAlertableThread): true ends the wait as if it had timed out (the
// read is cancelled, bytes that came are delivered).
using StopCheck = bool (*)();

// Sets *length to 0, then to the number of bytes delivered at the start of
// `buffer` (at least `size` bytes). Bytes beyond those delivered are left as
// they were. The wait is one alertable wait of at most 1000 ms.
ReadPktResult ReadPkt(plat::Handle hPort, uint8_t* buffer, uint32_t* length, uint32_t size,
                      StopCheck stop = nullptr);

// The read pipe of one reassembly pass as the pass's packet source. Once a
// read has closed the pipe, later reads report it closed without touching it,
// so the pass ends and the pipe is closed exactly once.
class PipePacketSource : public PacketSource {
 public:
  explicit PipePacketSource(plat::Handle hPort, StopCheck stop = nullptr)
      : hPort_(hPort), stop_(stop) {}
  PacketRead ReadPkt(uint8_t* buffer, uint32_t size) override;
  // Whether a read closed the pipe; otherwise the pass's owner closes it.
  bool PipeClosed() const { return closed_; }

 private:
  plat::Handle hPort_;
  StopCheck stop_;
  bool closed_ = false;
};

}  // namespace qen
