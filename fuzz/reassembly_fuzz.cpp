// Feeds arbitrary bytes to the response reassembly, in arbitrary reads, pass
// after pass until the input is used up. Nothing may be read or written out of
// bounds (the sanitizers watch that), and every response a pass produces must
// be a packet: 5 to 100000 bytes, starting with 0xA5, its length field
// counting the bytes after it (modulo 65536), the continue bit clear. The
// bytes kept for the next pass must be fewer than a read.
//
// Input: byte 0 chooses the read size (bit 0: 64, else 32) and logging (bit 1:
// on, so that every line and dump is formatted). Then reads, each a control
// byte and its bytes: 0xFF is a read that finds the pipe closed, any other
// value c a read of c % (readPktSize + 1) bytes (0: nothing arrived). When the
// input is used up the pipe is closed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "channel/reassembly.h"
#include "frame/log.h"
#include "npa/packet.h"

namespace {

class FuzzSource : public qen::PacketSource {
 public:
  FuzzSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  qen::PacketRead ReadPkt(uint8_t* buffer, uint32_t size) override {
    if (pos_ >= size_) return qen::PacketRead{0, true};
    const uint8_t control = data_[pos_++];
    if (control == 0xFF) return qen::PacketRead{0, true};
    uint32_t n = control % (size + 1);
    if (n > size_ - pos_) n = static_cast<uint32_t>(size_ - pos_);
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return qen::PacketRead{n, false};
  }

  bool UsedUp() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t readPktSize = (data[0] & 1) ? 64 : 32;
  qen::log::g_levelMask.store((data[0] & 2) ? 0x11 : 0);

  FuzzSource source(data + 1, size - 1);
  qen::ResponseReassembler reassembler(readPktSize);
  // Every pass reads or takes up kept bytes, which only shrink: a pass for
  // each input byte and a few more is more than enough to use the input up.
  for (size_t pass = 0; pass <= size + 4; ++pass) {
    const qen::AssembledResponse r = reassembler.ReadResponse(source);
    Check(r.offset <= qen::ResponseReassembler::kResponseBufSize);
    if (r.offset > 0) {
      Check(r.offset >= qen::kNpaHeaderSize);
      Check(r.data[0] == qen::kNpaStartByte);
      Check(qen::PacketLengthField(r.data) == ((r.offset - 3) & 0xFFFF));
      Check(!qen::HasContinueBit(r.data[qen::kNpaFlagsOffset]));
    }
    Check(reassembler.SecondResBufCurrentLen() < readPktSize);
    if (source.UsedUp() && reassembler.SecondResBufCurrentLen() == 0) return 0;
  }
  std::abort();  // the passes did not use the input up
}
