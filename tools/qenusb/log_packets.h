// NPA packets put back together from the log's hex dumps, and their listing.
// Writes come from the write dumps, one dump each; reads from the dumps of the
// raw reads, cut into packets by their length field across reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "log_records.h"

namespace qenusb {

// One NPA packet put back together from the dumps.
struct PacketRecord {
  LogTime time;
  size_t line = 0;
  bool written = false;  // written to the printer, or read from it
  std::vector<uint8_t> bytes;
  size_t reads = 1;      // reads the packet was joined from
  bool complete = true;  // all length + 3 bytes are there
  size_t skipped = 0;    // bytes before it that began no packet
};

std::vector<PacketRecord> JoinPackets(const ParsedLog& log);
void WritePackets(const std::vector<PacketRecord>& packets, std::ostream& out);

}  // namespace qenusb
