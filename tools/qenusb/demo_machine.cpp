#include "demo_machine.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "module_api.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_devices.h"
#include "report.h"

namespace qenusb {
namespace {

// A small office: two printers of one model told apart by their serial
// numbers, one whose symbolic name has the "#Inst_" form (its serial number is
// only in its USB descriptor), one that speaks only a generic command set, a
// CPD inkjet, a forms printer, another maker's printer, a USB stick, a scanner
// and a fax modem.
void PlugInFleet() {
  sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "K7Q2", "MFG:Quenrix;CMD:QNPAP,PCL;MODEL:Laser 5;"));
  sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "K7Q3", "MFG:Quenrix;CMD:QNPAP,PCL;MODEL:Laser 5;"));
  sim::UsbDeviceSpec duplex =
      sim::PrinterSpec(0x1234, 0x0047, "D5X1", "MFG:Quenrix;CMD:QNPAP,PCL;MODEL:Laser 7 Duplex;");
  duplex.instance = "6&2a1b3c4d&0&3";
  duplex.instancePrefix = "Inst_";
  sim::PlugIn(duplex);
  sim::PlugIn(sim::PrinterSpec(0x1234, 0x0051, "OF30", "MFG:Quenrix;CMD:PCL,PJL;MODEL:Office 30;"));
  sim::PlugIn(sim::PrinterSpec(0x1234, 0x0060, "INK3", "MFG:Quenrix;CMD:CPDNPA001,PCL;MODEL:Ink 3;"));
  sim::PlugIn(sim::PrinterSpec(0x1234, 0x0070, "FM9", "MFG:Quenrix;CMD:QNPAP;MODEL:FORMS 9;"));
  sim::PlugIn(sim::PrinterSpec(0x0A5F, 0x0010, "AC1", "MFG:Acme;CMD:ZPL;MODEL:Label 1;"));
  sim::PlugIn(sim::StorageSpec(0x0781, 0x5567, "4C530001"));
  sim::PlugIn(sim::ScannerSpec(0x04B8, 0x0110, "SC1"));
  sim::PlugIn(sim::FaxModemSpec(0x0572, 0x1329, "FX1", sim::FaxMarker::LowerFilters));
}

}  // namespace

int RunDemo(const char* modulePath) {
  sim::Reset();
  sim::SetTimeScale(50);  // the module's waits of seconds take a fraction of that
  sim::RegSetDword("SOFTWARE\\QUENRIX\\Optavane\\QENUSB", "LoggingLevel", 0x11);

  std::cout << "== simulated machine: Windows NT 5.1, C: at " << sim::CDrivePath() << "\n";
  std::cout << "== LoggingLevel 0x11 (trace and packet dumps)\n";
  PlugInFleet();
  std::cout << "== plugged in: 7 printers, a USB stick, a scanner and a fax modem\n\n";

  ModuleApi api;
  std::string why;
  if (!api.Load(modulePath, &why)) {
    std::cerr << "qenusb: " << why << "\n";
    return 1;
  }
  std::cout << "== loaded " << modulePath << "\n";
  PrintFixedAnswers(api, std::cout);
  PrintPrinterList(api, std::cout);
  api.NetShutdown();
  std::cout << "NetShutdown           done\n";
  if (!api.Unload()) {
    std::cerr << "qenusb: the module did not unload cleanly\n";
    return 1;
  }
  std::cout << "== unloaded\n";
  PrintPassedOver(std::cout);
  std::cout << "\n== the module's log (" << "C:\\Qen2kusb.log" << "):\n";
  std::ifstream log(sim::HostPath("C:\\Qen2kusb.log"), std::ios::binary);
  std::cout << log.rdbuf();
  std::cout << "\n== debugger output:\n" << sim::DebugOutputText();
  return 0;
}

}  // namespace qenusb
