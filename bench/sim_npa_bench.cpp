// The simulated machine's own cost of talking to a virtual NPA printer, the
// floor under every figure the module's exchanges show: one query round trip
// through the seam (one-shot write of the query to \PIPE00, then one
// asynchronous read of the answer from \PIPE01, waited for alertably), and
// one-shot raw writes of 4 KB and 64 KB.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_devices.h"
#include "platform/sim/sim_npa.h"
#include "cpu_time.h"

namespace {

using Bytes = std::vector<uint8_t>;
using benchsupport::ProcessCpuSeconds;

sim::DeviceId FreshPrinter(sim::NpaPrinterConfig config) {
  sim::Reset();
  const sim::DeviceId p =
      sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "BENCH1", "MFG:Quenrix;CMD:QNPAP;MODEL:B;"));
  sim::AttachNpaPrinter(p, config);
  return p;
}

plat::Handle OpenPipe(const std::string& path, uint32_t access, uint32_t flags) {
  return plat::OpenPath(path.c_str(), access, 3, nullptr, plat::kOpenExisting, flags, nullptr);
}

bool OneShotWrite(const std::string& path, const Bytes& bytes) {
  plat::Handle out = OpenPipe(path, plat::kGenericWrite, 0);
  if (!plat::IsValid(out)) return false;
  uint32_t n = 0;
  const bool ok = plat::WriteToFile(out, bytes.data(), static_cast<uint32_t>(bytes.size()), &n);
  plat::CloseObject(out);
  return ok;
}

void BM_VirtualPrinterQueryRoundTrip(benchmark::State& state) {
  const sim::DeviceId p = FreshPrinter({});
  sim::SetNpaRule(p, 0xE0, sim::NpaAnswer(Bytes(20, 0x42)));
  const std::string base = sim::InterfacePath(p, sim::kPrintingClass);
  const Bytes query = {0xA5, 0x00, 0x04, 0x00, 0xE0, 0x12, 0x00};
  plat::Handle event = plat::CreateEventObject(true, false);
  Bytes buffer(64);
  for (auto _ : state) {
    if (!OneShotWrite(base + "\\PIPE00", query)) {
      state.SkipWithError("write failed");
      break;
    }
    plat::Handle in = OpenPipe(base + "\\PIPE01", plat::kGenericRead, plat::kFileFlagOverlapped);
    plat::AsyncRead record{};
    plat::PrepareAsyncRead(&record, event);
    uint32_t n = 0;
    const bool ok = plat::StartAsyncRead(in, buffer.data(), 64, &record) &&
                    plat::WaitForObjectAlertable(event, 1000) == plat::kWaitIoCompletion &&
                    plat::GetAsyncReadResult(in, &record, &n, false) && n == 26;
    plat::CloseObject(in);
    if (!ok) {
      state.SkipWithError("no answer");
      break;
    }
  }
  plat::CloseObject(event);
  sim::Reset();
}
BENCHMARK(BM_VirtualPrinterQueryRoundTrip);

void BM_VirtualPrinterRawWrite(benchmark::State& state) {
  sim::NpaPrinterConfig config;
  config.keepRawBytes = false;
  const sim::DeviceId p = FreshPrinter(config);
  const std::string out = sim::InterfacePath(p, sim::kPrintingClass) + "\\PIPE00";
  const Bytes block(static_cast<size_t>(state.range(0)), 'r');
  const double cpuBefore = ProcessCpuSeconds();
  for (auto _ : state) {
    if (!OneShotWrite(out, block)) {
      state.SkipWithError("write failed");
      break;
    }
    // The device keeps every write for PipeOutWrites; cleared after every
    // write, as BM_RawPrint does, so that the two figures compare.
    sim::ClearPipeOut(p);
  }
  const double megabytes =
      static_cast<double>(state.iterations()) * static_cast<double>(block.size()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.counters["cpu_ms_per_MB"] = (ProcessCpuSeconds() - cpuBefore) * 1000.0 / megabytes;
  sim::Reset();
}
BENCHMARK(BM_VirtualPrinterRawWrite)->Arg(4096)->Arg(65535)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
