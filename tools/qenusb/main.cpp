// qenusb: a host for the module. It loads the module the way a printer-
// management host does, calls its exports and prints what it got.
//
//   qenusb demo                  the simulated machine (Linux build only)
//   qenusb version [module]      NetGetVersion and the other fixed answers
//   qenusb list [module]         NetEnumerate: every printer found
//   qenusb devid HBIDI [module]  a printer's IEEE 1284 device ID
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "module_api.h"
#include "report.h"

#if !defined(_WIN32)
#include "demo_machine.h"
#endif

namespace {

#if defined(_WIN32)
const char kDefaultModule[] = "QEN2KUSB.dll";
#else
const char kDefaultModule[] = QEN_MODULE_PATH;
#endif

int Usage() {
  std::fprintf(stderr,
               "usage: qenusb demo\n"
               "       qenusb version [module]\n"
               "       qenusb list [module]\n"
               "       qenusb devid HBIDI [module]\n");
  return 2;
}

bool LoadOrSay(qenusb::ModuleApi& api, const std::string& path) {
  std::string why;
  if (api.Load(path, &why)) return true;
  std::fprintf(stderr, "qenusb: %s\n", why.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];

  if (command == "demo") {
#if defined(_WIN32)
    std::fprintf(stderr, "qenusb: the demo runs on the simulated machine of the Linux build\n");
    return 2;
#else
    return qenusb::RunDemo(kDefaultModule);
#endif
  }

  qenusb::ModuleApi api;
  if (command == "version" || command == "list") {
    if (!LoadOrSay(api, argc > 2 ? argv[2] : kDefaultModule)) return 1;
    if (command == "version") {
      qenusb::PrintFixedAnswers(api, std::cout);
      return api.Unload() ? 0 : 1;
    }
    qenusb::PrintPrinterList(api, std::cout);
    api.NetShutdown();
    // The log is complete once the module is unloaded.
    if (!api.Unload()) return 1;
    qenusb::PrintPassedOver(std::cout);
    return 0;
  }
  if (command == "devid" && argc > 2) {
    if (!LoadOrSay(api, argc > 3 ? argv[3] : kDefaultModule)) return 1;
    qenusb::PrintEnumeration(api, std::cout);  // handles are given by enumeration
    qenusb::PrintDeviceId(api, static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)),
                          std::cout);
    return api.Unload() ? 0 : 1;
  }
  return Usage();
}
