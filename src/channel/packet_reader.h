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

// Sets *length to 0, then to the number of bytes delivered at the start of
// `buffer` (at least `size` bytes). Bytes beyond those delivered are left as
// they were.
ReadPktResult ReadPkt(plat::Handle hPort, uint8_t* buffer, uint32_t* length, uint32_t size);

// The read pipe of one reassembly pass as the pass's packet source. Once a
// read has closed the pipe, later reads report it closed without touching it,
// so the pass ends and the pipe is closed exactly once.
class PipePacketSource : public PacketSource {
 public:
  explicit PipePacketSource(plat::Handle hPort) : hPort_(hPort) {}
  PacketRead ReadPkt(uint8_t* buffer, uint32_t size) override;
  // Whether a read closed the pipe; otherwise the pass's owner closes it.
  bool PipeClosed() const { return closed_; }

 private:
  plat::Handle hPort_;
  bool closed_ = false;
};

}  // namespace qen
