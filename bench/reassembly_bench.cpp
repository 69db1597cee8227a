// Reassembly throughput with logging off, in reads of 64 and of 32 bytes, on
// one 100000-byte response of many packets and on a stream of small
// responses; beside each, the same bytes copied in the same chunks with plain
// memcpy, the limit a reassembly that must copy every byte can approach.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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
    const size_t want = chunk_ < size ? chunk_ : size;
    const size_t n = want < left ? want : left;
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

// The stream copied chunk by chunk with memcpy.
void CopyInChunks(const Bytes& stream, size_t chunk, uint8_t* dest) {
  for (size_t pos = 0; pos < stream.size(); pos += chunk) {
    std::memcpy(dest + pos, stream.data() + pos, std::min(chunk, stream.size() - pos));
    benchmark::ClobberMemory();
  }
}

// Seconds per copy of the stream in chunks, timed here so that the ratio
// below compares figures taken under the same load.
double MemcpySecondsPerStream(const Bytes& stream, size_t chunk) {
  Bytes dest(stream.size());
  constexpr int kRounds = 200;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) CopyInChunks(stream, chunk, dest.data());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  benchmark::DoNotOptimize(dest.data());
  return took.count() / kRounds;
}

// Argument: the read size. The counter of_memcpy is the reassembly's
// throughput as a share of the memcpy figure.
void BM_Reassembly(benchmark::State& state, int which) {
  qen::log::g_levelMask.store(0);
  const Bytes& stream = Stream(which);
  const uint32_t readPktSize = static_cast<uint32_t>(state.range(0));
  qen::ResponseReassembler reassembler(readPktSize);
  StreamSource source(stream, readPktSize);
  size_t responses = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    source.Rewind();
    while (!source.Drained() || reassembler.SecondResBufCurrentLen() > 0) {
      const qen::AssembledResponse r = reassembler.ReadResponse(source);
      benchmark::DoNotOptimize(r.data);
      responses += r.offset > 0;
    }
  }
  const auto end = std::chrono::steady_clock::now();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["responses"] =
      benchmark::Counter(static_cast<double>(responses) / static_cast<double>(state.iterations()));
  const std::chrono::duration<double> took = end - start;
  const double perStream = took.count() / static_cast<double>(state.iterations());
  state.counters["of_memcpy"] = MemcpySecondsPerStream(stream, readPktSize) / perStream;
}

void BM_MemcpyChunks(benchmark::State& state, int which) {
  const Bytes& stream = Stream(which);
  const size_t chunk = static_cast<size_t>(state.range(0));
  Bytes dest(stream.size());
  for (auto _ : state) {
    CopyInChunks(stream, chunk, dest.data());
    benchmark::DoNotOptimize(dest.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

BENCHMARK_CAPTURE(BM_Reassembly, large_response, 0)->ArgName("read")->Arg(64)->Arg(32);
BENCHMARK_CAPTURE(BM_MemcpyChunks, large_response, 0)->ArgName("read")->Arg(64)->Arg(32);
BENCHMARK_CAPTURE(BM_Reassembly, small_responses, 1)->ArgName("read")->Arg(64)->Arg(32);
BENCHMARK_CAPTURE(BM_MemcpyChunks, small_responses, 1)->ArgName("read")->Arg(64)->Arg(32);

}  // namespace

