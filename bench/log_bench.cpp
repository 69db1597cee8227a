// What a caller pays per log call, and how many lines per second the writer
// puts on disk through its write-through file, printed beside its peers on the
// same drive in the same run: the same lines with one write-through write per
// line and one per batch, and (when spdlog was found at configure time) spdlog
// with an fsync per line and per batch. All files are on the simulated
// machine's C: drive, a directory of the host.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "frame/log.h"
#include "frame/module_state.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/sim/sim.h"

#if QEN_HAVE_SPDLOG
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#endif

namespace {

// A dump line as a busy printer's read thread logs it; every row writes this
// text, the module's time prefix before it and a line feed after it.
constexpr char kText[] = "READ_FROM_DEVICE : A5 00 08 00 E0 00 00 01 3C 00 07 00 00 00 00 00 00 ";
constexpr size_t kLineBytes = 10 + sizeof kText - 1 + 1;  // "HH:MM:SS: " text "\n"
constexpr int kBatchLines = 100;  // the peers' batch, as in the figure the issue quotes

std::string PeerLine() { return "00:00:00: " + std::string(kText) + "\n"; }

// Times `body` (which writes `lines` lines) once per iteration and reports
// the lines per second over all iterations.
template <typename Body>
void TimeLines(benchmark::State& state, int64_t lines, Body body) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(lines) * state.iterations() / total);
}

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

uintmax_t LogFileBytes() {
  std::error_code ignored;
  const uintmax_t size = std::filesystem::file_size(sim::HostPath("C:\\Qen2kusb.log"), ignored);
  return ignored ? 0 : size;
}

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

// The writer: `threads` host threads log their share of the lines as fast as
// they can; the time runs until the last line is in the file. The lines stay
// below the queue's bound, so none is dropped and every one is counted.
void BM_LogWriter(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  if (static_cast<size_t>(lines) * kLineBytes >= qen::log::kMaxQueuedBytes) {
    state.SkipWithError("the lines would pass the queue's bound");
    return;
  }
  uint64_t writes = 0;
  TimeLines(state, lines, [&] {
    RunningLog log(0x01);
    const uint64_t writesBefore = sim::FileWriteCount();
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t) {
      producers.emplace_back([&, t] {
        for (int i = t; i < lines; i += threads) {
          qen::log::LogMessage(qen::log::kTrace, kText, nullptr);
        }
      });
    }
    for (std::thread& producer : producers) producer.join();
    const uintmax_t expected = static_cast<uintmax_t>(lines) * kLineBytes;
    while (LogFileBytes() < expected) std::this_thread::sleep_for(std::chrono::microseconds(50));
    writes += sim::FileWriteCount() - writesBefore;
  });
  state.counters["lines_per_write"] =
      benchmark::Counter(static_cast<double>(lines) * state.iterations() / writes);
}
BENCHMARK(BM_LogWriter)
    ->ArgNames({"lines", "threads"})
    ->Args({40000, 1})
    ->Args({40000, 4})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The unload's final drain with the queue at its bound (the writer ended at
// shutdown, as when lines are logged after NetShutdown): one write of what
// waits, the stop's fixed wait of 2.5 s module time (2.5 ms here) included.
void BM_DrainAtItsBound(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    RunningLog log(0x01);
    qen::g_dllProcessDetach.store(1);  // the writer ends; lines stay queued
    for (size_t queued = 0; queued + kLineBytes <= qen::log::kMaxQueuedBytes; queued += kLineBytes) {
      qen::log::LogMessage(qen::log::kTrace, kText, nullptr);
    }
    qen::log::LogMessage(qen::log::kTrace, kText, nullptr);  // dropped and counted
    state.ResumeTiming();
    qen::log::StopWriterAndFlush();
    state.PauseTiming();
    qen::g_dllProcessDetach.store(0);
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(LogFileBytes());
}
BENCHMARK(BM_DrainAtItsBound)->Iterations(3)->Unit(benchmark::kMillisecond);

// Peer: a write-through file of the simulated machine, as the log opens it.
class WriteThroughFile {
 public:
  WriteThroughFile() {
    sim::Reset();
    file_ = plat::OpenPath("C:\\peer.log", plat::kGenericWrite, plat::kFileShareRead, nullptr,
                           plat::kCreateAlways,
                           plat::kFileFlagWriteThrough | plat::kFileAttributeNormal, nullptr);
  }
  ~WriteThroughFile() { plat::CloseAndForget(file_); }
  bool ok() const { return plat::IsValid(file_); }
  void Write(const std::string& bytes) {
    uint32_t written = 0;
    plat::WriteToFile(file_, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
  }

 private:
  plat::Handle file_;
};

// Peer: one write-through write per line, as the writer did before it batched.
void BM_WriteThroughPerLine(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  const std::string line = PeerLine();
  TimeLines(state, lines, [&] {
    WriteThroughFile file;
    for (int i = 0; i < lines && file.ok(); ++i) file.Write(line);
  });
}
BENCHMARK(BM_WriteThroughPerLine)->Arg(2000)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// Peer: one write-through write per batch of lines.
void BM_WriteThroughPerBatch(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  std::string batch;
  for (int i = 0; i < kBatchLines; ++i) batch += PeerLine();
  TimeLines(state, lines, [&] {
    WriteThroughFile file;
    for (int i = 0; i < lines && file.ok(); i += kBatchLines) file.Write(batch);
  });
}
BENCHMARK(BM_WriteThroughPerBatch)->Arg(40000)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);

#if QEN_HAVE_SPDLOG
// spdlog's file sinks flush with fflush only; this one makes a flush durable
// with fsync, as a write-through write is.
class FsyncFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FsyncFileSink(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {}
  ~FsyncFileSink() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  bool ok() const { return file_ != nullptr; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::fwrite(formatted.data(), 1, formatted.size(), file_);
  }
  void flush_() override {
    std::fflush(file_);
    ::fsync(::fileno(file_));
  }

 private:
  std::FILE* file_;
};

// Peer: spdlog with its file flushed and fsynced every `every` lines.
void SpdlogLines(benchmark::State& state, int every) {
  const int lines = static_cast<int>(state.range(0));
  sim::Reset();
  const std::string path = sim::HostPath("C:\\spdlog.log");
  TimeLines(state, lines, [&] {
    auto sink = std::make_shared<FsyncFileSink>(path);
    if (!sink->ok()) return;
    spdlog::logger logger("bench", sink);
    logger.set_pattern("%H:%M:%S: %v");
    for (int i = 0; i < lines; ++i) {
      logger.info(kText);
      if ((i + 1) % every == 0) logger.flush();
    }
    logger.flush();
  });
}

void BM_SpdlogFsyncPerLine(benchmark::State& state) { SpdlogLines(state, 1); }
BENCHMARK(BM_SpdlogFsyncPerLine)->Arg(2000)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);

void BM_SpdlogFsyncPerBatch(benchmark::State& state) { SpdlogLines(state, kBatchLines); }
BENCHMARK(BM_SpdlogFsyncPerBatch)->Arg(40000)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);
#endif

}  // namespace
