// What NetEnumerate (ten discovery runs) costs as the machine grows: printers
// and other USB devices. Prints the time per call and, per call, the device
// opens and the registry reads the module made.
#include <benchmark/benchmark.h>

#include <string>

#include "frame/log.h"
#include "frame/module_state.h"
#include "frame/printer_registry.h"
#include "platform/kernel.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_devices.h"
#include "registry_cleanup.h"
#include "qen2kusb.h"

namespace {

int32_t QEN_CALL Ignore(QEN_PRINTER*) { return 0; }

void BuildMachine(int printers, int others) {
  sim::Reset();
  sim::SetTimeScale(1000);
  qen::log::g_levelMask.store(0);
  qen::g_dllProcessDetach.store(0);
  for (plat::Handle* mutex :
       {&qen::hmtxDevHbidiMap, &qen::hmtxDevPortNameMap, &qen::hmtxRegPortNameMap}) {
    if (*mutex == nullptr) *mutex = plat::CreateMutexObject();
  }
  static int machine = 0;  // every machine's printers are new to the registry maps
  ++machine;
  for (int i = 0; i < printers; ++i) {
    sim::PlugIn(sim::PrinterSpec(0x1234, static_cast<uint16_t>(0x0100 + i),
                                 "M" + std::to_string(machine) + "P" + std::to_string(i),
                                 "MFG:Quenrix;CMD:QNPAP;MODEL:Laser 5;"));
  }
  for (int i = 0; i < others; ++i) {
    const uint16_t pid = static_cast<uint16_t>(0x2000 + i);
    const std::string serial = "O" + std::to_string(i);
    switch (i % 3) {
      case 0: sim::PlugIn(sim::StorageSpec(0x0781, pid, serial)); break;
      case 1: sim::PlugIn(sim::ScannerSpec(0x04B8, pid, serial)); break;
      default:
        sim::PlugIn(sim::FaxModemSpec(0x0572, pid, serial, sim::FaxMarker::Service));
        break;
    }
  }
}

size_t DeviceOpens() {
  size_t n = 0;
  for (const sim::DeviceOpenRecord& r : sim::DeviceOpenLog()) {
    if (r.event == sim::DeviceEvent::Open) ++n;
  }
  return n;
}

void BM_NetEnumerate(benchmark::State& state) {
  BuildMachine(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  NetEnumerate(Ignore);  // registers the printers: the loop measures the steady state
  sim::ClearDeviceOpenLog();
  const uint64_t readsBefore = sim::RegistryReadCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(NetEnumerate(Ignore));
  }
  const double calls = static_cast<double>(state.iterations());
  state.counters["opens/call"] = static_cast<double>(DeviceOpens()) / calls;
  state.counters["regReads/call"] =
      static_cast<double>(sim::RegistryReadCount() - readsBefore) / calls;
  sim::ClearDeviceOpenLog();
  benchsupport::ForgetEveryPrinter();
}
BENCHMARK(BM_NetEnumerate)
    ->ArgNames({"printers", "others"})
    ->ArgsProduct({{1, 4, 16}, {0, 50}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
