// Floors for the exchange figures, measured in the same run: two threads
// handing a turn back and forth through a futex (the least a request and its
// answer between two threads can cost), and n such pairs at once (how far
// independent exchanges scale on this machine).
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// A turn word two threads hand back and forth: 0 the host's turn, 1 the
// peer's, 2 stop.
class PingPong {
 public:
  PingPong() : peer_([this] { Serve(); }) {}
  ~PingPong() {
    Hand(2);
    peer_.join();
  }
  PingPong(const PingPong&) = delete;
  PingPong& operator=(const PingPong&) = delete;

  // One round trip: the peer's turn, then back.
  void RoundTrip() {
    Hand(1);
    AwaitNot(1);
  }

 private:
  void Hand(uint32_t value) {
    turn_.store(value);
    syscall(SYS_futex, &turn_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  void AwaitNot(uint32_t value) {
    while (turn_.load() == value) {
      syscall(SYS_futex, &turn_, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
    }
  }
  void Serve() {
    for (;;) {
      AwaitNot(0);
      if (turn_.load() == 2) return;
      Hand(0);
    }
  }

  std::atomic<uint32_t> turn_{0};
  std::thread peer_;
};

void BM_FutexPingPong(benchmark::State& state) {
  PingPong pair;
  for (auto _ : state) pair.RoundTrip();
}
BENCHMARK(BM_FutexPingPong)->MeasureProcessCPUTime()->UseRealTime();

// n independent pairs for one second: round trips per second in all.
void BM_ParallelFutexPairs(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  std::atomic<int64_t> trips{0};
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> hosts;
    for (int i = 0; i < pairs; ++i) {
      hosts.emplace_back([&] {
        PingPong pair;
        int64_t n = 0;
        while (!stop.load()) {
          pair.RoundTrip();
          ++n;
        }
        trips.fetch_add(n);
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop.store(true);
    for (auto& t : hosts) t.join();
  }
  state.counters["exchanges_per_s"] = static_cast<double>(trips.load());
}
BENCHMARK(BM_ParallelFutexPairs)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime();

}  // namespace
