#include "cli.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "device_id_report.h"
#include "exchanges.h"
#include "hex_bytes.h"
#include "log_summary.h"
#include "module_api.h"
#include "module_log.h"
#include "report.h"
#include "terminal.h"

#if !defined(_WIN32)
#include <filesystem>

#include <unistd.h>

#include "demo.h"
#include "machine_file.h"
#include "platform/sim/sim.h"
#endif

namespace qenusb {
namespace {

#if defined(_WIN32)
const char kDefaultModule[] = "QEN2KUSB.dll";
#else
const char kDefaultModule[] = QEN_MODULE_PATH;
#endif

struct Settings {
  std::string module = kDefaultModule;
  std::string machineFile;  // empty: the built-in demo machine
  std::string drive;        // the simulated C: drive; empty: the default
  uint32_t hBidi = 0;
  std::vector<std::string> hexWords;
  bool npaPrint = false;
  bool noReply = false;
  std::string file;
  size_t blockSize = 4096;
  uint32_t seconds = 0;
  size_t count = 0;
  bool packets = false;
};

int UsageError(CLI::App& app, const std::string& problem, std::ostream& err) {
  err << "qenusb: " << problem << "\n\n" << app.help();
  return kExitUsage;
}

#if !defined(_WIN32)
// The simulated C: drive stays between runs, so that `qenusb log` finds the
// log of the run before.
std::string DriveDirectory(const Settings& s) {
  if (!s.drive.empty()) return s.drive;
  return (std::filesystem::temp_directory_path() / ("qenusb-" + std::to_string(getuid())) / "C")
      .string();
}

// The machine described by --machine (or the demo fleet), set up afresh.
bool SetUpMachine(const Settings& s, MachineDescription* machine, std::string* name,
                  std::ostream& err) {
  std::string error;
  if (s.machineFile.empty()) {
    *machine = BuiltInMachine();
    *name = "demo.json (built in)";
  } else if (!LoadMachineFile(s.machineFile, machine, &error)) {
    err << "qenusb: " << error << "\n";
    return false;
  } else {
    *name = s.machineFile;
  }
  std::vector<sim::DeviceId> devices;
  if (!ApplyMachine(*machine, &devices, &error)) {
    err << "qenusb: " << error << "\n";
    return false;
  }
  std::error_code failed;
  const std::string drive = DriveDirectory(s);
  std::filesystem::create_directories(drive, failed);
  if (failed) {
    err << "qenusb: the simulated C: drive " << drive << " cannot be made: " << failed.message()
        << "\n";
    return false;
  }
  sim::SetCDrive(drive);
  // The log of the run before goes: a run with logging off leaves none.
  std::filesystem::remove(ModuleLogFile(), failed);
  return true;
}
#endif

// A command that talks to the module: load, run, shut down, unload.
template <typename Body>
int WithModule(const Settings& s, std::ostream& err, Body body) {
  ModuleApi api;
  std::string why;
  if (!api.Load(s.module, &why)) {
    err << "qenusb: " << why << "\n";
    return kExitRefused;
  }
  const int code = body(api);
  api.NetShutdown();
  if (!api.Unload()) {
    err << "qenusb: the module did not unload cleanly\n";
    return kExitRefused;
  }
  return code;
}

// Discovery gives the handles: every command on a printer enumerates first.
bool KnownPrinter(ModuleApi& api, uint32_t hBidi, std::ostream& out) {
  uint32_t result = NET_FAIL;
  for (const QEN_PRINTER& p : EnumeratePrinters(api, &result)) {
    if (p.bibiHandle == hBidi) return true;
  }
  out << "HBIDI " << hBidi << ": no such printer (see qenusb list)\n";
  return false;
}

int RunLog(const Settings& s, std::ostream& out, std::ostream& err) {
  std::string path = s.file;
  if (path.empty()) {
#if !defined(_WIN32)
    sim::SetCDrive(DriveDirectory(s));
#endif
    path = ModuleLogFile();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err << "qenusb: " << path << ": cannot be read"
        << (s.file.empty() ? " (the module writes its log only while its LoggingLevel is set)" : "")
        << "\n";
    return kExitUsage;
  }
  out << "Log " << path << "\n";
  ExplainLog(in, out, s.packets);
  return kExitDone;
}

}  // namespace

int RunQenusb(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  Settings s;
  CLI::App app{"qenusb: a host for the QEN2KUSB module. It loads the module the way a "
               "printer-management host does, calls its exports and prints what they answer."};
  app.name("qenusb");
  app.require_subcommand(1, 1);
  app.fallthrough();
  app.add_option("--module", s.module, "the module file to load")->capture_default_str();
#if !defined(_WIN32)
  app.add_option("--machine", s.machineFile,
                 "the simulated machine, a JSON file (default: the demo machine built in)")
      ->check(CLI::ExistingFile);
  app.add_option("--drive", s.drive,
                 "the directory that is the simulated C: drive, where the module writes its log "
                 "(default: qenusb-UID/C in the temporary directory)");
#endif

  auto handle = [&s](CLI::App* cmd) {
    cmd->add_option("HBIDI", s.hBidi, "the printer's handle, as list shows it")
        ->required()
        ->check(CLI::Range(0u, 0xFFFFu));
  };

  CLI::App* list = app.add_subcommand("list", "NetEnumerate: every printer found, and the "
                                              "devices discovery passed over");
  CLI::App* id = app.add_subcommand(
      "id", "a printer's device ID, split into its fields, with the class and read size it gives");
  handle(id);
  CLI::App* query = app.add_subcommand(
      "query", "send one NPA packet through NetWrite and print the answer, or the time-out");
  handle(query);
  query->add_option("HEXBYTES", s.hexWords, "the whole NPA packet as hex bytes, e.g. A5 00 03 00 E0 12")
      ->required();
  query->add_flag("--npa-print", s.npaPrint,
                  "send it as a print packet (NPA_PRINT): acknowledged, busy answers resent");
  query->add_flag("--no-reply", s.noReply, "an NPA query that wants no answer (no response buffer)");
  CLI::App* print = app.add_subcommand(
      "print", "send a file as raw print data (NON_NPA_PRINT) between NetStartDoc and NetEndDoc");
  handle(print);
  print->add_option("FILE", s.file, "the data to print")->required()->check(CLI::ExistingFile);
  print->add_option("--block", s.blockSize, "bytes per NetWrite")->capture_default_str()->check(CLI::Range(1, 0xFFFF));
  CLI::App* watch = app.add_subcommand(
      "watch", "print the packets the printer sends on its own (unsolicited, to the NetOpen callback)");
  handle(watch);
  watch->add_option("--seconds", s.seconds,
                    "end after this many seconds (on the simulated clock on Linux); 0: at Ctrl-C");
  watch->add_option("--count", s.count, "end after this many packets; 0: no limit");
  watch->add_option("--start", s.hexWords,
                    "the query that starts the read thread, as hex bytes (default: the loop-back "
                    "packet, whose echo the module throws away)");
  CLI::App* log = app.add_subcommand("log", "summarise a log of the module: printers, exchanges, "
                                            "time-outs, busy resends, read-pipe errors");
  log->add_option("FILE", s.file, "the log (default: the module's log file)");
  log->add_flag("--packets", s.packets, "also join the hex dumps into NPA packets and decode them");
  CLI::App* demo = app.add_subcommand(
      "demo", "the host's whole round on the simulated machine, ending with its log explained");
  CLI::App* version = app.add_subcommand("version", "NetGetVersion and the other fixed answers");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {  // --help
      out << app.help();
      return kExitDone;
    }
    return UsageError(app, e.what(), err);
  }

  std::vector<uint8_t> packet;
  if (!s.hexWords.empty()) {
    std::string joined;
    for (const std::string& w : s.hexWords) joined += w + " ";
    const std::optional<std::vector<uint8_t>> bytes = ParseHexBytes(joined);
    if (!bytes || bytes->empty() || bytes->size() > 0xFFFF) {
      return UsageError(app, "\"" + joined.substr(0, joined.size() - 1) +
                                 "\" is not a list of hex bytes (1 to 65535 of them)",
                        err);
    }
    packet = *bytes;
  }
  if (s.npaPrint && s.noReply) {
    return UsageError(app, "--npa-print and --no-reply exclude each other", err);
  }

  if (log->parsed()) return RunLog(s, out, err);

#if defined(_WIN32)
  if (demo->parsed()) {
    err << "qenusb: the demo runs on the simulated machine of the Linux build\n";
    return kExitUsage;
  }
#else
  MachineDescription machine;
  std::string machineName;
  if (!SetUpMachine(s, &machine, &machineName, err)) return kExitUsage;
  if (demo->parsed()) return RunDemo(s.module, machine, machineName, out, err);
#endif

  if (version->parsed()) {
    return WithModule(s, err, [&](ModuleApi& api) {
      PrintFixedAnswers(api, out);
      return kExitDone;
    });
  }
  if (list->parsed()) {
    const int code = WithModule(s, err, [&](ModuleApi& api) {
      return PrintPrinterList(api, out) ? kExitDone : kExitRefused;
    });
    // The log is complete once the module is unloaded.
    if (code == kExitDone) PrintPassedOver(out);
    return code;
  }
  if (id->parsed()) {
    return WithModule(s, err, [&](ModuleApi& api) {
      return PrintDeviceIdReport(api, s.hBidi, out) ? kExitDone : kExitRefused;
    });
  }
  if (query->parsed()) {
    const NpaRequest kind = s.npaPrint ? NpaRequest::Print
                            : s.noReply ? NpaRequest::QueryNoReply
                                        : NpaRequest::Query;
    return WithModule(s, err, [&](ModuleApi& api) {
      if (!KnownPrinter(api, s.hBidi, out)) return kExitRefused;
      out << "sent                  " << HexBytesText(packet) << "\n";
      return ReportNpa(SendNpa(api, s.hBidi, packet, kind), kind, out);
    });
  }
  if (print->parsed()) {
    std::ifstream in(s.file, std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (data.empty()) return UsageError(app, s.file + " is empty: nothing to print", err);
    PrintOptions options;
    options.blockSize = s.blockSize;
    options.progressBar = &out == &std::cout && StandardOutputIsTerminal();
    return WithModule(s, err, [&](ModuleApi& api) {
      if (!KnownPrinter(api, s.hBidi, out)) return kExitRefused;
      return PrintRawData(api, s.hBidi, data, options, out);
    });
  }
  if (watch->parsed()) {
    WatchOptions options;
    options.startRequest = packet.empty() ? LoopBackPacket() : packet;
    options.seconds = s.seconds;
    options.count = s.count;
    return WithModule(s, err, [&](ModuleApi& api) {
      if (!KnownPrinter(api, s.hBidi, out)) return kExitRefused;
      return WatchPackets(api, s.hBidi, options, out);
    });
  }
  return UsageError(app, "no command given", err);
}

}  // namespace qenusb
