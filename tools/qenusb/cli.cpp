/*
 * Parses the qenusb command line and carries out the one command given, returning its exit code.
 * The options are bound to a single Settings object, and hex words are checked before anything is
 * loaded. Reading a log comes first because it needs neither a machine nor the module; elsewhere
 * than on Windows the simulated machine is then set up. Commands on the module run as a body
 * inside WithModule, which loads before it and shuts down and unloads after it. Those on a named
 * printer enumerate first, since enumeration supplies the handle they use.
 */
#include "cli.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device_id_report.h"
#include "exchanges.h"
#include "exit_codes.h"
#include "hex_bytes.h"
#include "log_summary.h"
#include "module_api.h"
#include "module_log.h"
#include "printer_name.h"
#include "printer_status.h"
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
// The build must define QEN_MODULE_PATH as a string literal, since it initialises a char array
// here.
const char kDefaultModule[] = QEN_MODULE_PATH;
#endif

// CLI11 writes the parsed values straight into these fields, so the object has to outlive the
// parse. Several commands share a field: hexWords serves status --query, the packet of query and
// watch --start, and file serves print and log. That works because one run accepts exactly one
// command.
struct Settings {
  std::string module = kDefaultModule;
  std::string machineFile;  // empty: the built-in demo machine
  std::string drive;        // the simulated C: drive; empty: a fresh one for this run
  std::string printer;
  std::vector<std::string> hexWords;
  bool npaPrint = false;
  bool noReply = false;
  bool json = false;
  std::string file;
  size_t blockSize = 4096;
  uint32_t seconds = 0;
  size_t count = 0;
  bool packets = false;
  std::string helpTopic;
};

// The options every command takes, for the help of each command.
std::string GlobalOptionsHelp() {
  // The closing semicolon stands after the #endif, so the same expression ends properly with or
  // without the lines on the simulated machine.
  return std::string("Global options (before or after the command):\n"
                     "  --module FILE    the module file to load (default: ") +
         kDefaultModule + ")\n"
#if !defined(_WIN32)
         "  --machine FILE   the simulated machine, a JSON file (default: the demo machine built\n"
         "                   in); see docs/machine-files.md\n"
         "  --drive DIR      the directory that is the simulated C: drive, where the module\n"
         "                   writes its log (default: a fresh one for each run; the log of the\n"
         "                   last run is kept for `qenusb log`)\n"
#endif
      ;
}

// The help of a command names the tool before it ("Usage: qenusb list").
std::string HelpOf(const CLI::App& app) {
  return app.get_parent() == nullptr ? app.help() : app.help("qenusb");
}

// Returns the exit code so that callers can write the problem and leave in one statement. The app
// passed in decides whose help follows the message.
int UsageError(const CLI::App& app, const std::string& problem, std::ostream& err) {
  err << "qenusb: " << problem << "\n\n" << HelpOf(app);
  return kExitUsage;
}

// The shell splits A5 00 03 into three words, while a quoted "A5 00 03" arrives as one; both give
// the same text here, so the hex parser sees one form.
std::string Joined(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
  return joined;
}

#if !defined(_WIN32)
// Where runs without --drive keep the log of the last run: each run has a
// drive of its own, so two runs at once never write into one log.
std::filesystem::path LastRunLog() {
  // The user ID keeps users of one temporary directory apart: for user 1000 and /tmp this is
  // /tmp/qenusb-1000/last.log.
  return std::filesystem::temp_directory_path() / ("qenusb-" + std::to_string(getuid())) /
         "last.log";
}

// After a run on a drive of its own: its log (or its lack of one) becomes the
// last run's, in one rename, so a reader never sees half of one.
void KeepLastRunLog(const Settings& s) {
  // With --drive the log stays on that drive, and RunLog looks for it there.
  if (!s.drive.empty()) return;
  const std::filesystem::path last = LastRunLog();
  // Calls given this error code report through it instead of throwing, which matters because
  // KeepLog's destructor runs this function.
  std::error_code failed;
  std::filesystem::create_directories(last.parent_path(), failed);
  const std::filesystem::path log = ModuleLogFile();
  // A run that wrote no log also removes the one kept before, or `qenusb log` would show an older
  // run as the last.
  if (!std::filesystem::exists(log, failed)) {
    std::filesystem::remove(last, failed);
    return;
  }
  // The copy is staged beside its target, because a rename replaces a file in one step only within
  // one file system. The process ID, as in last.log.4321, keeps two runs from staging into the
  // same file.
  std::filesystem::path staged = last;
  staged += "." + std::to_string(getpid());
  std::filesystem::copy_file(log, staged, std::filesystem::copy_options::overwrite_existing, failed);
  // Each call resets the error code, so this tests the copy alone. If the copy failed, the log
  // kept before stays in place.
  if (!failed) std::filesystem::rename(staged, last, failed);
}

// The machine described by --machine (or the demo fleet), set up afresh.
bool SetUpMachine(const Settings& s, MachineDescription* machine, std::string* name,
                  std::ostream& err) {
  std::string error;
  // An empty path takes the built-in machine, which needs no loading; a file that cannot be loaded
  // ends the setup before any machine is applied.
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
  if (s.drive.empty()) return true;  // the machine's fresh drive
  std::error_code failed;
  std::filesystem::create_directories(s.drive, failed);
  // The error code is tested rather than the return value, because create_directories also returns
  // false when the directory already exists.
  if (failed) {
    err << "qenusb: the simulated C: drive " << s.drive << " cannot be made: " << failed.message()
        << "\n";
    return false;
  }
  // The drive has to be set before ModuleLogFile is asked for the path, so that the log removed is
  // the one on this drive. It also comes after ApplyMachine, so the directory given replaces the
  // drive of the machine just set up.
  sim::SetCDrive(s.drive);
  // The drive keeps the log of the run before: a run with logging off leaves none.
  std::filesystem::remove(ModuleLogFile(), failed);
  return true;
}
#endif

// A command that talks to the module: load, run, shut down, unload.
template <typename Body>
int WithModule(const Settings& s, std::ostream& err, Body body) {
  // The body runs only with a loaded module, and its return value is the exit code. A return
  // inside it leaves just the body, so shutdown and unload still follow, and objects local to it,
  // such as an OpenPrinter, are destroyed before NetShutdown.
  ModuleApi api;
  std::string why;
  if (!api.Load(s.module, &why)) {
    err << "qenusb: " << why << "\n";
    return kExitFailed;
  }
  const int code = body(api);
  api.NetShutdown();
  // A failed unload outranks the body's result: a command that returned kExitDone still ends with
  // kExitFailed.
  if (!api.Unload()) {
    err << "qenusb: the module did not unload cleanly\n";
    return kExitFailed;
  }
  return code;
}

// Discovery gives the handles: every command on a printer enumerates first
// and finds the printer by the name given. None (and the error written, its
// exit code in *code) when no single printer goes by it.
std::optional<QEN_PRINTER> FindPrinter(ModuleApi& api, const std::string& name, std::ostream& err,
                                       int* code) {
  // Starting from NET_FAIL means that an enumeration which sets no result counts as failed.
  uint32_t result = NET_FAIL;
  const std::vector<QEN_PRINTER> printers = EnumeratePrinters(api, &result);
  if (result != NET_OKAY) {
    err << "qenusb: NetEnumerate answered NET_FAIL\n";
    *code = kExitFailed;
    return std::nullopt;
  }
  const std::vector<QEN_PRINTER> found = PrintersNamed(printers, name);
  // Only a single match is accepted. A name that fits two printers is refused with the port names
  // of both, so a command never picks one by enumeration order. On success *code is left as it
  // was.
  if (found.size() == 1) return found.front();
  if (found.empty()) {
    err << "qenusb: no such printer: \"" << name << "\"; name " << kPrinterNameHelp << "\n";
  } else {
    err << "qenusb: \"" << name << "\" names " << found.size() << " printers (";
    for (size_t i = 0; i < found.size(); ++i) err << (i ? ", " : "") << PortNameOf(found[i]);
    err << "): name one by its port or its port name\n";
  }
  *code = kExitNoPrinter;
  return std::nullopt;
}

void PrintJson(const nlohmann::json& value, std::ostream& out) { out << value.dump(2) << "\n"; }

// The error line of a command whose printer did not do what was asked.
int PrinterError(const QEN_PRINTER& printer, const NpaVerdict& verdict, std::ostream& err) {
  // Nothing is written for a verdict of kExitDone, so the status command can call this for each
  // printer, good or bad. It ignores the code returned here and takes its exit code from
  // StatusExitCode; query returns this one.
  if (verdict.exitCode != kExitDone) {
    err << "qenusb: " << PortNameOf(printer) << " (HBIDI " << printer.bibiHandle
        << "): " << verdict.why << "\n";
  }
  return verdict.exitCode;
}

// The log is chosen in this order: the FILE given, then the log on the --drive directory, then the
// one kept from the last run. On Windows only the first choice and the module's own log path
// exist.
int RunLog(const Settings& s, std::ostream& out, std::ostream& err) {
  std::string path = s.file;
  if (path.empty()) {
#if defined(_WIN32)
    path = ModuleLogFile();
#else
    if (s.drive.empty()) {
      path = LastRunLog().string();
    } else {
      sim::SetCDrive(s.drive);
      path = ModuleLogFile();
    }
#endif
  }
  // Binary mode hands the bytes on unchanged, without the line-end translation of text mode on
  // Windows.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The hint about LoggingLevel appears only for a default path, where a missing log may simply
    // mean that logging was off.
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

// The output streams are parameters, so a caller can collect what a command prints. Checks that
// need no module come first and return kExitUsage, and the last WithModule call serves the four
// commands that require a printer: id, query, print and watch.
int RunQenusb(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  Settings s;
  CLI::App app{"qenusb: a host for the QEN2KUSB module. It loads the module the way a "
               "printer-management host does, calls its exports and prints what they answer."};
  app.name("qenusb");
  // Exactly one command is required, which is what lets front() be called on the parsed commands
  // further down. The upper limit also makes `qenusb help list` read "list" as the COMMAND of
  // help, not as a second command.
  app.require_subcommand(1, 1);
  // This lets `qenusb list --module FILE` pass the option up to the main app. Commands inherit the
  // setting when they are created, so it must be made before the first add_subcommand.
  app.fallthrough();
  app.set_version_flag("--version", std::string("qenusb ") + QEN_TOOL_VERSION +
                                        " (for the QEN2KUSB module interface 1.2)");
  app.add_option("--module", s.module, "the module file to load")->capture_default_str();
#if !defined(_WIN32)
  app.add_option("--machine", s.machineFile,
                 "the simulated machine, a JSON file (default: the demo machine built in)")
      ->check(CLI::ExistingFile);
  // Unlike --machine, this path is not checked for existence, because SetUpMachine creates the
  // directory when needed.
  app.add_option("--drive", s.drive,
                 "the directory that is the simulated C: drive, where the module writes its log "
                 "(default: a fresh one for each run)");
#endif
  const std::string printerHelp = kPrinterNameHelp;
  app.footer(std::string("A printer is named by its HBIDI (1001), its port (USB003), its port name\n"
                         "(usb-desk_310(dk310x9)) or its serial number (dk310x9).\n\n") +
             kExitCodesHelp);

  std::vector<CLI::App*> commands;
  // Commands have to be added through this helper: it gives them the common footer and enters them
  // in the list that `qenusb help COMMAND` searches. The pointers belong to app and stay valid as
  // long as it does.
  auto command = [&](const char* name, const std::string& what) {
    CLI::App* cmd = app.add_subcommand(name, what);
    cmd->footer(GlobalOptionsHelp() + "\n" + kExitCodesHelp);
    commands.push_back(cmd);
    return cmd;
  };
  auto printer = [&](CLI::App* cmd) {
    cmd->add_option("PRINTER", s.printer, printerHelp)->required();
  };
  auto json = [&](CLI::App* cmd) {
    cmd->add_flag("--json", s.json, "print the answer as JSON (fields: docs/qenusb.md)");
  };

  CLI::App* list = command("list", "NetEnumerate: every printer found, one line each, and the "
                                   "devices discovery passed over");
  json(list);
  CLI::App* status = command("status", "enumerate, then ask each printer (or the one named) for "
                                       "its status with an NPA query, one line per printer");
  // The name is optional here, so the shared printer helper, which makes it required, is not used.
  // An empty s.printer later means every printer.
  status->add_option("PRINTER", s.printer, printerHelp + " (default: every printer)");
  // A list option goes on taking the words after it, so a printer name belongs before --query.
  status->add_option("--query", s.hexWords,
                     "the status query, as hex bytes (default: A5 00 03 00 E0 12)");
  json(status);
  CLI::App* id = command(
      "id", "a printer's device ID, split into its fields, with the class and read size it gives");
  printer(id);
  json(id);
  CLI::App* query = command(
      "query", "send one NPA packet through NetWrite and print the answer, or the time-out");
  printer(query);
  query->add_option("HEXBYTES", s.hexWords, "the whole NPA packet as hex bytes, e.g. A5 00 03 00 E0 12")
      ->required();
  query->add_flag("--npa-print", s.npaPrint,
                  "send it as a print packet (NPA_PRINT): acknowledged, busy answers resent");
  query->add_flag("--no-reply", s.noReply, "an NPA query that wants no answer (no response buffer)");
  json(query);
  CLI::App* print = command(
      "print", "send a file as raw print data (NON_NPA_PRINT) between NetStartDoc and NetEndDoc");
  printer(print);
  print->add_option("FILE", s.file, "the data to print")->required()->check(CLI::ExistingFile);
  // The range refuses 0 and anything above 65535 during the parse, before a module is loaded.
  print->add_option("--block", s.blockSize, "bytes per NetWrite")->capture_default_str()->check(CLI::Range(1, 0xFFFF));
  CLI::App* watch = command(
      "watch", "print the packets the printer sends on its own (unsolicited, to the NetOpen callback)");
  printer(watch);
  watch->add_option("--seconds", s.seconds,
                    "end after this many seconds (on the simulated clock on Linux); 0: at Ctrl-C");
  watch->add_option("--count", s.count, "end after this many packets; 0: no limit");
  watch->add_option("--start", s.hexWords,
                    "the query that starts the read thread, as hex bytes (default: the status "
                    "query A5 00 03 00 E0 12; it should be one the printer answers)");
  CLI::App* log = command("log", "summarise a log of the module: printers, exchanges, "
                                 "time-outs, busy resends, read-pipe errors");
  // There is no ExistingFile check as there is for print; RunLog reports a log it cannot open.
  log->add_option("FILE", s.file,
                  "the log (default: the log of the last run; with --drive, the log on that "
                  "drive)");
  log->add_flag("--packets", s.packets, "also join the hex dumps into NPA packets and decode them");
  CLI::App* demo = command(
      "demo", "the host's whole round on the simulated machine, ending with its log explained");
  CLI::App* version = command("version", "NetGetVersion and the other fixed answers");
  CLI::App* help = command("help", "the help of qenusb, or of one command");
  help->add_option("COMMAND", s.helpTopic, "the command");

  // CallForVersion derives from ParseError, so it must be caught first; the other way round,
  // --version would be answered with the help text.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return kExitDone;
  } catch (const CLI::ParseError& e) {
    // CLI11 signals a request for help as an exception with exit code 0. app.help() passes on to
    // the command already parsed, so `qenusb list --help` shows the help of list.
    if (e.get_exit_code() == 0) {  // --help
      out << app.help();
      return kExitDone;
    }
    return UsageError(app, e.what(), err);
  }

  // Help is answered before the machine and the module are touched, so it works when neither can
  // be loaded.
  if (help->parsed()) {
    if (s.helpTopic.empty()) {
      // app.help() would give the help of the command parsed, `help` itself.
      out << app.get_formatter()->make_help(&app, "qenusb", CLI::AppFormatMode::Normal);
      return kExitDone;
    }
    for (CLI::App* cmd : commands) {
      if (cmd->get_name() == s.helpTopic) {
        out << HelpOf(*cmd);
        return kExitDone;
      }
    }
    return UsageError(app, "no command \"" + s.helpTopic + "\"", err);
  }

  CLI::App* const given = app.get_subcommands().front();
  std::vector<uint8_t> packet;
  // An empty packet from here on means that no hex words were given, and status and watch then use
  // StatusQuery(). Words that were given but hold no bytes are therefore refused, not taken for
  // the default.
  if (!s.hexWords.empty()) {
    const std::string joined = Joined(s.hexWords);
    const std::optional<std::vector<uint8_t>> bytes = ParseHexBytes(joined);
    if (!bytes || bytes->empty() || bytes->size() > 0xFFFF) {
      return UsageError(*given, "\"" + joined + "\" is not a list of hex bytes (1 to 65535 of them)",
                        err);
    }
    packet = *bytes;
  }
  // These flags exist only on query, so its help is the one shown. Once both together are ruled
  // out, the choice of request kind below does not depend on which flag is tested first.
  if (s.npaPrint && s.noReply) {
    return UsageError(*query, "--npa-print and --no-reply exclude each other", err);
  }

  // This must stay ahead of SetUpMachine, which removes the log on the --drive directory, and
  // ahead of KeepLog, which replaces the log of the last run. Either would destroy what is about
  // to be read.
  if (log->parsed()) return RunLog(s, out, err);

#if defined(_WIN32)
  if (demo->parsed()) {
    err << "qenusb: the demo runs on the simulated machine of the Linux build\n";
    return kExitUsage;
  }
#else
  MachineDescription machine;
  std::string machineName;
  // A machine that cannot be set up ends the run before KeepLog exists, so the log kept from the
  // run before survives.
  if (!SetUpMachine(s, &machine, &machineName, err)) return kExitUsage;
  // The destructor covers the returns below it. It runs after the return value is computed, hence
  // after WithModule has unloaded the module, when the log is complete. It refers to s, which is
  // declared earlier and so outlives it.
  struct KeepLog {
    const Settings& s;
    ~KeepLog() { KeepLastRunLog(s); }
  } keepLog{s};
  if (demo->parsed()) return RunDemo(s.module, machine, machineName, out, err);
#endif

  if (version->parsed()) {
    return WithModule(s, err, [&](ModuleApi& api) {
      PrintFixedAnswers(api, out);
      return kExitDone;
    });
  }
  if (list->parsed()) {
    // These two live outside the body because the output is finished only after the unload. Plain
    // text prints the printers at once, but JSON is held back so that passedOver goes into the
    // same document.
    nlohmann::json listed;
    bool enumerated = false;
    const int code = WithModule(s, err, [&](ModuleApi& api) {
      enumerated = s.json ? PrinterListJson(api, &listed) : PrintPrinterList(api, out);
      return kExitDone;
    });
    if (code != kExitDone) return code;
    // The log is complete once the module is unloaded.
    if (s.json) {
      listed["passedOver"] = PassedOverJson();
      PrintJson(listed, out);
    } else {
      PrintPassedOver(out);
    }
    // The failure is reported only now, so the devices passed over are printed even when
    // enumeration fails.
    if (enumerated) return kExitDone;
    err << "qenusb: NetEnumerate answered NET_FAIL\n";
    return kExitFailed;
  }
  if (status->parsed()) {
    const std::vector<uint8_t> statusQuery = packet.empty() ? StatusQuery() : packet;
    return WithModule(s, err, [&](ModuleApi& api) {
      std::vector<QEN_PRINTER> printers;
      // Both cases fill the same vector, so a printer named on the command line goes through the
      // same query and output as a full list.
      if (s.printer.empty()) {
        uint32_t result = NET_FAIL;
        printers = EnumeratePrinters(api, &result);
        if (result != NET_OKAY) {
          err << "qenusb: NetEnumerate answered NET_FAIL\n";
          return kExitFailed;
        }
      } else {
        int code = kExitDone;
        const std::optional<QEN_PRINTER> named = FindPrinter(api, s.printer, err, &code);
        // FindPrinter has already written the error and set the code, which tells a failed
        // enumeration from a name that fits no single printer.
        if (!named) return code;
        printers.push_back(*named);
      }
      const std::vector<PrinterStatus> statuses = AskForStatus(api, printers, statusQuery);
      if (s.json) {
        PrintJson(StatusJson(statuses, api), out);
      } else {
        PrintStatusLines(statuses, out);
      }
      for (const PrinterStatus& st : statuses) PrinterError(st.printer, st.verdict, err);
      return StatusExitCode(statuses);
    });
  }

  return WithModule(s, err, [&](ModuleApi& api) {
    int code = kExitDone;
    const std::optional<QEN_PRINTER> named = FindPrinter(api, s.printer, err, &code);
    if (!named) return code;
    const uint32_t hBidi = named->bibiHandle;
    // The device ID is read without NetOpen, so this branch has to come before the printer is
    // opened.
    if (id->parsed()) {
      DeviceIdReport report;
      std::string why;
      if (!ReadDeviceIdReport(api, *named, &report, &why)) {
        err << "qenusb: " << PortNameOf(*named) << " (HBIDI " << hBidi << "): " << why << "\n";
        return kExitFailed;
      }
      if (s.json) {
        PrintJson(DeviceIdReportJson(report), out);
      } else {
        PrintDeviceIdReport(report, out);
      }
      return kExitDone;
    }
    // A host opens a printer before it talks to it.
    const bool watching = watch->parsed();
    // Only watch passes a callback, so unsolicited packets are printed for that command alone.
    OpenPrinter open(api, hBidi, watching ? PrintUnsolicited : nullptr);
    // With query --json the NetOpen line is left out, so that the output is a single JSON
    // document. Print and watch have no --json flag and always show it.
    if (!s.json || !query->parsed()) {
      out << "NetOpen               HBIDI " << hBidi << " (" << PortNameOf(*named)
          << "): " << (open.Opened() ? "NET_OKAY" : "NET_FAIL") << "\n";
    }
    if (!open.Opened()) {
      err << "qenusb: NetOpen answered NET_FAIL for HBIDI " << hBidi << "\n";
      return kExitFailed;
    }
    if (query->parsed()) {
      const NpaRequest kind = s.npaPrint ? NpaRequest::Print
                              : s.noReply ? NpaRequest::QueryNoReply
                                          : NpaRequest::Query;
      const NpaOutcome outcome = SendNpa(api, hBidi, packet, kind);
      // The verdict depends on the request kind and the printer's NPA mode as well as on the
      // outcome, so the kind passed here must be the one that was sent.
      const NpaVerdict verdict = JudgeNpa(outcome, kind, GetsNpaMode(DeviceIdOf(api, hBidi)));
      if (s.json) {
        nlohmann::json answer = PrinterJson(*named, DeviceIdOf(api, hBidi));
        answer["query"] = NpaJson(outcome, kind, verdict);
        PrintJson(answer, out);
      } else {
        out << "sent                  " << HexBytesText(packet) << "\n";
        ReportNpa(outcome, verdict, out);
      }
      return PrinterError(*named, verdict, err);
    }
    if (print->parsed()) {
      std::ifstream in(s.file, std::ios::binary);
      // The extra parentheses around the first iterator keep this from being parsed as a function
      // declaration. The whole file is held in memory before printing starts.
      const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
      if (data.empty()) {
        err << "qenusb: " << s.file << " is empty: nothing to print\n";
        return kExitUsage;
      }
      PrintOptions options;
      options.blockSize = s.blockSize;
      // The addresses are compared so that the bar appears only when out really is standard output
      // and that is a terminal; a caller passing its own stream gets none.
      options.progressBar = &out == &std::cout && StandardOutputIsTerminal();
      const int printed = PrintRawData(api, hBidi, data, options, out);
      if (printed != kExitDone) err << "qenusb: HBIDI " << hBidi << ": a block could not be written\n";
      return printed;
    }
    // Watch is the one command left here, so it needs no test of its own.
    WatchOptions options;
    options.startRequest = packet.empty() ? StatusQuery() : packet;
    options.seconds = s.seconds;
    options.count = s.count;
    const int watched = WatchPackets(api, hBidi, options, out);
    // Closing explicitly, rather than leaving it to the end of the scope, makes the NetClose line
    // below appear after the call it reports.
    open.Close();
    out << "NetClose              HBIDI " << hBidi << "\n";
    return watched;
  });
}

}  // namespace qenusb
