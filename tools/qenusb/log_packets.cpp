/*
 * Rebuilds packets from the dumped bytes and lists them. JoinPackets gives each write dump a
 * framer of its own, while all read dumps run through one shared framer, because a packet may be
 * spread over several reads. PacketFramer holds the unfinished packet between calls of Feed and
 * passes it on when its length is reached, or unfinished when Flush ends the stream.
 */
#include "log_packets.h"

#include <cstdio>
#include <string>
#include <utility>

#include "log_text.h"
#include "npa_header_text.h"

namespace qenusb {
namespace {

constexpr uint8_t kStartByte = 0xA5;

enum class DumpRole { Write, Read, Other };

DumpRole RoleOf(const std::string& label) {
  if (label == "Wrote:" || label == "Wrote after setting NPA mode:") return DumpRole::Write;
  // The packet reader dumps every read; the reassembly dumps the same bytes
  // again as "READ_FROM_DEVICE : " and is left out so no read counts twice.
  if (label == "ReadPkt(): resBuf: ") return DumpRole::Read;
  return DumpRole::Other;
}

// Cuts a byte stream into packets by their length field.
class PacketFramer {
 public:
  explicit PacketFramer(bool written) : written_(written) {}

  void Feed(const DumpRecord& dump, std::vector<PacketRecord>* out) {
    // Bytes are waiting from an earlier dump, so this dump is one more read for the same packet.
    if (!pending_.bytes.empty()) ++pending_.reads;
    for (uint8_t b : dump.bytes) {
      if (pending_.bytes.empty()) {
        if (b != kStartByte) {
          ++skipped_;
          continue;
        }
        pending_.time = dump.time;
        pending_.line = dump.line;
        pending_.reads = 1;
        pending_.skipped = skipped_;
        skipped_ = 0;
      }
      pending_.bytes.push_back(b);
      // The length sits in the second and third byte, so Needed() may be called only once three
      // bytes are there.
      if (pending_.bytes.size() >= 3 && pending_.bytes.size() == Needed()) Emit(true, out);
    }
    // Bytes are missing after a cut dump. Going on would count the next dump's bytes into this
    // packet, so it is ended here as incomplete.
    if (dump.cut) Flush(out);
  }

  void Flush(std::vector<PacketRecord>* out) {
    if (!pending_.bytes.empty()) Emit(false, out);
    // Left-over skipped bytes get a record without bytes, time or line. Flush adds at most one
    // record: skipped_ is zeroed when a packet starts and does not grow while one is pending.
    if (skipped_ > 0) {
      PacketRecord rest;
      rest.written = written_;
      rest.complete = false;
      rest.skipped = skipped_;
      out->push_back(rest);
      skipped_ = 0;
    }
  }

 private:
  // The length is big-endian and leaves out the first three bytes: A5 00 03 00 E0 12 has length 3
  // and needs 6.
  size_t Needed() const { return (size_t{pending_.bytes[1]} << 8 | pending_.bytes[2]) + 3; }

  void Emit(bool complete, std::vector<PacketRecord>* out) {
    pending_.written = written_;
    pending_.complete = complete;
    out->push_back(std::move(pending_));
    // A moved-from record has no defined content, and Feed tells by empty bytes that no packet is
    // pending.
    pending_ = PacketRecord{};
  }

  bool written_;
  PacketRecord pending_;
  size_t skipped_ = 0;
};

constexpr size_t kBytesShown = 16;

}  // namespace

std::vector<PacketRecord> JoinPackets(const ParsedLog& log) {
  std::vector<PacketRecord> packets;
  PacketFramer reads(false);
  for (const DumpRecord& dump : log.dumps) {
    switch (RoleOf(dump.label)) {
      case DumpRole::Write: {
        PacketFramer write(true);
        write.Feed(dump, &packets);
        write.Flush(&packets);
        break;
      }
      case DumpRole::Read:
        reads.Feed(dump, &packets);
        break;
      case DumpRole::Other:
        break;
    }
  }
  // The log may end inside a packet; without this its bytes would vanish from the list.
  reads.Flush(&packets);
  return packets;
}

void WritePackets(const std::vector<PacketRecord>& packets, std::ostream& out) {
  out << "Packets: " << packets.size() << "\n";
  for (const PacketRecord& p : packets) {
    const char* direction = p.written ? "write" : "read ";
    if (p.skipped > 0) {
      out << TimeText(p.time) << "  " << direction << "  " << p.skipped
          << " bytes before it began no packet (skipped)\n";
      // The record stands for skipped bytes alone, so there is no packet to print. It still counts
      // in the total above.
      if (p.bytes.empty()) continue;
    }
    out << TimeText(p.time) << "  " << direction << "  line " << p.line;
    out << NpaHeaderText(p.bytes.data(), p.bytes.size());
    if (p.reads > 1) out << "  joined from " << p.reads << " reads";
    if (!p.complete) out << "  INCOMPLETE (" << p.bytes.size() << " bytes)";
    out << "\n   ";
    for (size_t i = 0; i < p.bytes.size() && i < kBytesShown; ++i) {
      char text[4];
      std::snprintf(text, sizeof text, " %02X", p.bytes[i]);
      out << text;
    }
    if (p.bytes.size() > kBytesShown) out << " ... (" << p.bytes.size() << " bytes)";
    out << "\n";
  }
}

}  // namespace qenusb
