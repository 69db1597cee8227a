// The example host on the simulated machine (Linux): sets up the machine a
// machine file describes, loads the module through the simulated loader, looks
// the exports up by name and runs the same host logic as on Windows.
//
//   example_host_sim [MACHINE.json] [--show-log]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "example_host.h"
#include "machine_file.h"
#include "platform/loader.h"
#include "platform/sim/sim.h"

namespace {

template <typename Slot>
bool Resolve(plat::LoadedModule* module, const char* name, Slot* slot) {
  *slot = reinterpret_cast<Slot>(plat::ModuleExport(module, name));
  if (*slot == nullptr) std::fprintf(stderr, "example_host_sim: export missing: %s\n", name);
  return *slot != nullptr;
}

bool ResolveExports(plat::LoadedModule* module, QenExports* exports) {
  bool all = Resolve(module, "NetGetVersion", &exports->NetGetVersion);
  all &= Resolve(module, "NetEnumerate", &exports->NetEnumerate);
  all &= Resolve(module, "NetOpen", &exports->NetOpen);
  all &= Resolve(module, "NetGetDeviceIDString", &exports->NetGetDeviceIDString);
  all &= Resolve(module, "NetWrite", &exports->NetWrite);
  all &= Resolve(module, "NetClose", &exports->NetClose);
  all &= Resolve(module, "NetShutdown", &exports->NetShutdown);
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  std::string machinePath = QEN_DEMO_MACHINE_FILE;
  bool showLog = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--show-log") == 0) {
      showLog = true;
    } else if (argv[i][0] != '-') {
      machinePath = argv[i];
    } else {
      std::fprintf(stderr, "usage: %s [MACHINE.json] [--show-log]\n", argv[0]);
      return 2;
    }
  }

  qenusb::MachineDescription machine;
  std::vector<sim::DeviceId> devices;
  std::string error;
  if (!qenusb::LoadMachineFile(machinePath, &machine, &error) ||
      !qenusb::ApplyMachine(machine, &devices, &error)) {
    std::fprintf(stderr, "example_host_sim: %s\n", error.c_str());
    return 2;
  }

  plat::LoadedModule* module = plat::LoadModuleFile(QEN_MODULE_PATH);
  if (module == nullptr) {
    std::fprintf(stderr, "example_host_sim: cannot load %s: %s\n", QEN_MODULE_PATH,
                 sim::LoaderError().c_str());
    return 1;
  }
  QenExports exports{};
  int result = 1;
  if (ResolveExports(module, &exports)) result = RunExampleHost(&exports, stdout);
  std::fflush(stdout);
  if (!plat::UnloadModule(module)) {
    std::fprintf(stderr, "example_host_sim: the module did not unload cleanly\n");
    result = 1;
  }

  if (showLog) {
    // The log file lies in the root of the Windows drive, C: here.
    std::cout << "\n== the module's log, C:\\Qen2kusb.log:\n";
    std::ifstream log(sim::HostPath("C:\\Qen2kusb.log"), std::ios::binary);
    std::cout << log.rdbuf();
  }
  return result;
}
