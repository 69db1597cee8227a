#include "demo_machine.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "module_api.h"
#include "platform/sim/sim.h"
#include "report.h"

namespace qenusb {

int RunDemo(const char* modulePath) {
  sim::Reset();
  sim::SetTimeScale(50);  // the module's waits of seconds take a fraction of that
  sim::RegSetDword("SOFTWARE\\QUENRIX\\Optavane\\QENUSB", "LoggingLevel", 0x11);

  std::cout << "== simulated machine: Windows NT 5.1, C: at " << sim::CDrivePath() << "\n";
  std::cout << "== LoggingLevel 0x11 (trace and packet dumps)\n\n";

  ModuleApi api;
  std::string why;
  if (!api.Load(modulePath, &why)) {
    std::cerr << "qenusb: " << why << "\n";
    return 1;
  }
  std::cout << "== loaded " << modulePath << "\n";
  PrintFixedAnswers(api, std::cout);
  const std::vector<uint16_t> handles = PrintEnumeration(api, std::cout);
  for (uint16_t h : handles) PrintDeviceId(api, h, std::cout);
  api.NetShutdown();
  std::cout << "NetShutdown           done\n";
  if (!api.Unload()) {
    std::cerr << "qenusb: the module did not unload cleanly\n";
    return 1;
  }
  std::cout << "== unloaded\n\n== the module's log (" << "C:\\Qen2kusb.log" << "):\n";
  std::ifstream log(sim::HostPath("C:\\Qen2kusb.log"), std::ios::binary);
  std::cout << log.rdbuf();
  std::cout << "\n== debugger output:\n" << sim::DebugOutputText();
  return 0;
}

}  // namespace qenusb
