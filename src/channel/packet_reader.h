// One timed read from a printer's read pipe (PIPE01): ask for at most `size`
// bytes, wait at most 1000 ms, hand back what arrived. On a hard read error the
// pipe is closed and the reader pauses 500 ms.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace qen {

struct ReadPktResult {
  bool pipeClosed;  // the reader closed hPort after a read error
};

// Sets *length to 0, then to the number of bytes delivered at the start of
// `buffer` (at least `size` bytes). Bytes beyond those delivered are left as
// they were.
ReadPktResult ReadPkt(plat::Handle hPort, uint8_t* buffer, uint32_t* length, uint32_t size);

}  // namespace qen
