// The module's exchanges with simulated printers: a query's round trip against
// the simulated device's own, raw print throughput, queries on several printers
// at once, and what an idle printer with a running read thread costs.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/read_thread.h"
#include "frame/export.h"
#include "frame/module_state.h"
#include "frame/printer_registry.h"
#include "frame/shutdown.h"
#include "frame/usb_printer.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_devices.h"
#include "platform/sim/sim_npa.h"
#include "cpu_time.h"
#include "registry_cleanup.h"

namespace {

using Bytes = std::vector<uint8_t>;

using benchsupport::ProcessCpuSeconds;

// A simulated machine with `count` opened virtual NPA printers that answer
// every query at once with the query's command byte and data; real time
// (scale 1).
class Fleet {
 public:
  explicit Fleet(int count) {
    sim::Reset();
    sim::SetTimeScale(1);
    qen::g_dllProcessDetach.store(0);
    qen::g_netShutdownCalled.store(0);
    qen::hmtxDevHbidiMap = plat::CreateMutexObject();
    qen::hmtxDevPortNameMap = plat::CreateMutexObject();
    for (int i = 0; i < count; ++i) {
      const qen::HBIDI handle = static_cast<qen::HBIDI>(1001 + i);
      const std::string id = "MFG:Quenrix;CMD:QNPAP;MODEL:Laser 5;";
      const sim::DeviceId device =
          sim::PlugIn(sim::PrinterSpec(0x1234, handle, "B" + std::to_string(i), id));
      sim::NpaPrinterConfig config;
      config.keepRawBytes = false;  // raw data is counted, not kept
      sim::AttachNpaPrinter(device, config);
      sim::NpaReply echo;
      echo.echoData = true;
      sim::SetNpaDefaultRule(device, sim::NpaRule{{echo}});
      auto printer = std::make_unique<qen::UsbPrinter>(
          sim::InterfacePath(device, sim::kPrintingClass), id, "B", "Laser 5");
      printer->hBidi = handle;
      printer->ioFactory.released.store(0);
      // Refused when an earlier benchmark left a printer under this handle.
      if (!qen::InsertPrinter(handle, printer.get())) ok_ = false;
      devices_.push_back(device);
      printers_.push_back(std::move(printer));
    }
  }
  ~Fleet() {
    qen::NetShutdownBody();
    benchsupport::ForgetEveryPrinter();  // the registry forgets them before they go
    printers_.clear();
    for (sim::DeviceId d : devices_) sim::DetachNpaPrinter(d);
    plat::CloseAndForget(qen::hmtxDevHbidiMap);
    plat::CloseAndForget(qen::hmtxDevPortNameMap);
  }
  // False when a printer could not be entered in the registry: a benchmark
  // then reports that instead of figures.
  bool Ready(benchmark::State& state) const {
    if (!ok_) state.SkipWithError("a printer could not be entered in the registry");
    return ok_;
  }
  qen::HBIDI Handle(int i) const { return printers_[i]->hBidi; }
  sim::DeviceId Device(int i) const { return devices_[i]; }
  qen::UsbPrinter& Printer(int i) { return *printers_[i]; }

 private:
  std::vector<sim::DeviceId> devices_;
  std::vector<std::unique_ptr<qen::UsbPrinter>> printers_;
  bool ok_ = true;
};

bool Query(qen::HBIDI handle) {
  uint8_t query[] = {0xA5, 0x00, 0x03, 0x00, 0x31, 0x01};
  uint8_t answer[64];
  uint16_t length = sizeof answer;
  uint16_t status = NPA_QUERY;
  NetWrite(handle, query, sizeof query, answer, &length, 0, &status);
  return status == NETWRITE_OKAY;
}

// One NPA query through NetWrite: write, the read thread's pass, the queue,
// the match. CPU time is the whole process's (module and simulated device).
void BM_QueryRoundTrip(benchmark::State& state) {
  Fleet fleet(1);
  if (!fleet.Ready(state)) return;
  if (!Query(fleet.Handle(0))) {
    state.SkipWithError("no answer");
    return;
  }
  for (auto _ : state) {
    if (!Query(fleet.Handle(0))) state.SkipWithError("no answer");
  }
}
BENCHMARK(BM_QueryRoundTrip)->MeasureProcessCPUTime()->UseRealTime();

// The simulated device's own round trip: a write to PIPE00 and one read of
// the answer from PIPE01, through the seam directly.
void BM_DeviceRoundTrip(benchmark::State& state) {
  Fleet fleet(1);
  if (!fleet.Ready(state)) return;
  const std::string path = fleet.Printer(0).GetSymbName();
  const plat::Handle out = plat::OpenPath((path + "\\PIPE00").c_str(), plat::kGenericWrite, 3,
                                          nullptr, plat::kOpenExisting, 0, nullptr);
  const plat::Handle in = plat::OpenPath((path + "\\PIPE01").c_str(), plat::kGenericRead, 3,
                                         nullptr, plat::kOpenExisting, plat::kFileFlagOverlapped,
                                         nullptr);
  const plat::Handle event = plat::CreateEventObject(true, false);
  uint8_t query[] = {0xA5, 0x00, 0x03, 0x00, 0x31, 0x01};
  uint8_t buffer[64];
  for (auto _ : state) {
    uint32_t written = 0;
    plat::WriteToFile(out, query, sizeof query, &written);
    plat::AsyncRead read{};
    plat::PrepareAsyncRead(&read, event);
    plat::StartAsyncRead(in, buffer, sizeof buffer, &read);
    uint32_t got = 0;
    if (!plat::GetAsyncReadResult(in, &read, &got, true) || got == 0) {
      state.SkipWithError("no answer");
      break;
    }
  }
  plat::CloseObject(event);
  plat::CloseObject(in);
  plat::CloseObject(out);
}
BENCHMARK(BM_DeviceRoundTrip)->MeasureProcessCPUTime()->UseRealTime();

// Raw print data (NON_NPA_PRINT): one write of the given size per call.
void BM_RawPrint(benchmark::State& state) {
  Fleet fleet(1);
  if (!fleet.Ready(state)) return;
  Bytes block(static_cast<size_t>(state.range(0)), 0x1B);
  const double cpuBefore = ProcessCpuSeconds();
  for (auto _ : state) {
    uint16_t status = NON_NPA_PRINT;
    uint16_t length = 0;
    NetWrite(fleet.Handle(0), block.data(), static_cast<uint32_t>(block.size()), nullptr, &length,
             0, &status);
    if (status != NETWRITE_OKAY) state.SkipWithError("write failed");
    sim::ClearPipeOut(fleet.Device(0));
  }
  const double megabytes =
      static_cast<double>(state.iterations()) * static_cast<double>(block.size()) / 1e6;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.size()));
  state.counters["cpu_ms_per_MB"] = (ProcessCpuSeconds() - cpuBefore) * 1000.0 / megabytes;
}
// The length argument is 16 bits wide: 65535 is the largest single write.
BENCHMARK(BM_RawPrint)->Arg(4096)->Arg(65535)->MeasureProcessCPUTime()->UseRealTime();

// n printers, one host thread each, queried in parallel.
void BM_ParallelQueries(benchmark::State& state) {
  const int printers = static_cast<int>(state.range(0));
  Fleet fleet(printers);
  if (!fleet.Ready(state)) return;
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> exchanges{0};
  for (auto _ : state) {
    exchanges.store(0);
    stop.store(false);
    for (int i = 0; i < printers; ++i) {
      threads.emplace_back([&, i] {
        while (!stop.load()) {
          if (Query(fleet.Handle(i))) exchanges.fetch_add(1);
        }
      });
    }
    // The host's own sleep: the timing thread is no waiter of the simulated kernel.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop.store(true);
    for (auto& t : threads) t.join();
    threads.clear();
  }
  state.counters["exchanges_per_s"] =
      benchmark::Counter(static_cast<double>(exchanges.load()), benchmark::Counter::kDefaults);
}
BENCHMARK(BM_ParallelQueries)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime();

// n opened printers whose read threads run with nothing to read, for 3 s:
// read passes and kernel wake-ups per printer per second, and the process's CPU.
void BM_IdleReadThreads(benchmark::State& state) {
  const int printers = static_cast<int>(state.range(0));
  Fleet fleet(printers);
  if (!fleet.Ready(state)) return;
  for (int i = 0; i < printers; ++i) {
    qen::StartReadThread(fleet.Printer(i).ioFactory, fleet.Handle(i));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double cpu = 0;
  uint64_t wakeUps = 0;
  size_t opens = 0;
  constexpr double kSeconds = 3.0;
  for (auto _ : state) {
    sim::ClearDeviceOpenLog();
    const double cpuBefore = ProcessCpuSeconds();
    const uint64_t wakeUpsBefore = sim::WakeUpsOfEveryThread();
    // The host's own sleep, so that the timing thread adds no wake-ups.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kSeconds * 1000)));
    wakeUps = sim::WakeUpsOfEveryThread() - wakeUpsBefore;
    cpu = ProcessCpuSeconds() - cpuBefore;
    for (const auto& r : sim::DeviceOpenLog()) {
      if (r.event == sim::DeviceEvent::Open && r.pipe == sim::Pipe::In) ++opens;
    }
  }
  const double perPrinterSecond = kSeconds * printers;
  state.counters["passes_per_printer_s"] = static_cast<double>(opens) / perPrinterSecond;
  state.counters["wakeups_per_printer_s"] = static_cast<double>(wakeUps) / perPrinterSecond;
  state.counters["cpu_ms_per_s"] = cpu * 1000.0 / kSeconds;
}
BENCHMARK(BM_IdleReadThreads)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// NetShutdown with n opened printers whose read threads sit in their read
// waits: how long until every thread has ended by itself.
void BM_ShutdownWithIdleReadThreads(benchmark::State& state) {
  const int printers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Fleet fleet(printers);
    if (!fleet.Ready(state)) return;
    for (int i = 0; i < printers; ++i) {
      qen::StartReadThread(fleet.Printer(i).ioFactory, fleet.Handle(i));
    }
    plat::SleepMs(300);  // every thread inside its first read wait
    state.ResumeTiming();
    qen::NetShutdownBody();
  }
}
BENCHMARK(BM_ShutdownWithIdleReadThreads)->Arg(1)->Arg(4)->Iterations(5)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
