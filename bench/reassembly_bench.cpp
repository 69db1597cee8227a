// Reassembly throughput with logging off, in reads of 64 and of 32 bytes, on
// one 100000-byte response of many packets and on a stream of small
// responses; beside each, the same bytes copied in the same chunks with plain
// memcpy, the limit a reassembly that must copy every byte can approach.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "channel/reassembly.h"
#include "frame/log.h"

namespace {

using Bytes = std::vector<uint8_t>;

void AppendPacket(Bytes* out, uint8_t flags, uint8_t cmd, size_t dataLength, uint8_t seed) {
  const size_t length = dataLength + 2;
  out->push_back(0xA5);
  out->push_back(static_cast<uint8_t>(length >> 8));
  out->push_back(static_cast<uint8_t>(length & 0xFF));
  out->push_back(flags);
  out->push_back(cmd);
  for (size_t i = 0; i < dataLength; ++i) out->push_back(static_cast<uint8_t>(seed + i * 7));
}

// One response of exactly 100000 bytes: packets of 1000 data bytes with the
// continue bit, the last one closing it.
Bytes OneLargeResponse() {
  Bytes out;
  size_t data = 100000 - 5;
  uint8_t seed = 0;
  while (data > 0) {
    const size_t take = std::min<size_t>(data, 1000);
    data -= take;
    AppendPacket(&out, data > 0 ? 0x20 : 0x00, 0xE0, take, seed++);
  }
  return out;
}

// About a megabyte of single-packet responses of 5 to 40 bytes.
Bytes SmallResponses() {
  Bytes out;
  std::mt19937 rng(7);
  while (out.size() < (1u << 20)) {
    AppendPacket(&out, 0x00, 0xE0, rng() % 36, static_cast<uint8_t>(rng()));
  }
  return out;
}

const Bytes& Stream(int which) {
  static const Bytes large = OneLargeResponse();
  static const Bytes small = SmallResponses();
  return which == 0 ? large : small;
}

// Hands out a stream in reads of a fixed size, as the packet reader delivers
// them: copied into the caller's buffer.
class StreamSource : public qen::PacketSource {
 public:
  StreamSource(const Bytes& stream, uint32_t chunk) : stream_(stream), chunk_(chunk) {}

  qen::PacketRead ReadPkt(uint8_t* buffer, uint32_t size) override {
    const size_t left = stream_.size() - pos_;
    const size_t n = chunk_ < left ? chunk_ : left;  // chunk_ <= size
    std::memcpy(buffer, stream_.data() + pos_, n);
    pos_ += n;
    return qen::PacketRead{static_cast<uint32_t>(n), n == 0};
  }

  bool Drained() const { return pos_ == stream_.size(); }
  void Rewind() { pos_ = 0; }

 private:
  const Bytes& stream_;
  const size_t chunk_;
  size_t pos_ = 0;
};

// Arguments: stream (0 large, 1 small), read size.
void BM_Reassembly(benchmark::State& state) {
  qen::log::g_levelMask.store(0);
  const Bytes& stream = Stream(static_cast<int>(state.range(0)));
  const uint32_t readPktSize = static_cast<uint32_t>(state.range(1));
  qen::ResponseReassembler reassembler(readPktSize);
  StreamSource source(stream, readPktSize);
  size_t responses = 0;
  for (auto _ : state) {
    source.Rewind();
    while (!source.Drained() || reassembler.SecondResBufCurrentLen() > 0) {
      const qen::AssembledResponse r = reassembler.ReadResponse(source);
      benchmark::DoNotOptimize(r.data);
      responses += r.offset > 0;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["responses"] =
      benchmark::Counter(static_cast<double>(responses) / static_cast<double>(state.iterations()));
}

void BM_MemcpyChunks(benchmark::State& state) {
  const Bytes& stream = Stream(static_cast<int>(state.range(0)));
  const size_t chunk = static_cast<size_t>(state.range(1));
  Bytes dest(stream.size());
  for (auto _ : state) {
    for (size_t pos = 0; pos < stream.size(); pos += chunk) {
      std::memcpy(dest.data() + pos, stream.data() + pos, std::min(chunk, stream.size() - pos));
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(dest.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void Shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"small", "read"});
  for (int which : {0, 1}) {
    for (int read : {64, 32}) b->Args({which, read});
  }
}

BENCHMARK(BM_Reassembly)->Apply(Shapes);
BENCHMARK(BM_MemcpyChunks)->Apply(Shapes);

}  // namespace

BENCHMARK_MAIN();
