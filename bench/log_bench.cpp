// What a caller pays per log call, and how fast the writer empties the queue
// into its write-through file, on the simulated machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "frame/log.h"
#include "frame/module_state.h"
#include "platform/sim/sim.h"

namespace {

// Mask 0: the caller's whole cost is the level test.
void BM_LogMessageMaskZero(benchmark::State& state) {
  qen::log::g_levelMask.store(0);
  for (auto _ : state) {
    QEN_LOG_STAMPED("%s.%u Got NetOpen with HBIDI:%d, callBack:%d", 1001, 0);
  }
}
BENCHMARK(BM_LogMessageMaskZero);

class RunningLog {
 public:
  explicit RunningLog(uint32_t mask) {
    sim::Reset();
    sim::SetTimeScale(1000);  // the writer's stop waits 2.5 s of module time
    qen::g_dllProcessDetach.store(0);
    qen::log::g_levelMask.store(mask);
    started_ = qen::log::Start();
  }
  ~RunningLog() {
    qen::log::StopWriterAndFlush();
    qen::log::g_levelMask.store(0);
  }
  bool started() const { return started_; }

 private:
  bool started_;
};

size_t Queued() { return qen::log::g_logQueue.size(); }

// Mask on, writer running: formatting plus one short mutex hold. The writer
// drains in the background; the figure is the caller's time only.
void BM_LogMessageMaskOn(benchmark::State& state) {
  RunningLog log(0x01);
  if (!log.started()) {
    state.SkipWithError("log did not start");
    return;
  }
  for (auto _ : state) {
    QEN_LOG_STAMPED("%s.%u Got NetOpen with HBIDI:%d, callBack:%d", 1001, 0);
  }
}
BENCHMARK(BM_LogMessageMaskOn)->Iterations(20000);

// The writer's rate: lines per second from the queue into the file.
void BM_WriterLinesPerSecond(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  double total = 0;
  for (auto _ : state) {
    RunningLog log(0x01);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; ++i) {
      QEN_LOG_STAMPED("%s.%u ReadResponse(): *secondResBufCurrentLen: %d \n", i);
    }
    // The writer has taken every line once the queue is empty.
    while (Queued() != 0) std::this_thread::yield();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(lines) * state.iterations() / total);
}
BENCHMARK(BM_WriterLinesPerSecond)->Arg(2000)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
