// The qenusb command line run in-process on simulated machines: bad command
// lines and their usage, help for every command, the output on the demo
// machine where the output is the product, and `log` on logs the module
// itself wrote while the tool talked to printers set up for one situation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "exchanges.h"
#include "machine_file.h"
#include "module_api.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_devices.h"
#include "report.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

const std::string kGoldenDir = std::string(QEN_SOURCE_DIR) + "/tests/tool/golden/";

struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ToolCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qenusb-cli-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "C");
  }
  void TearDown() override {
    EXPECT_EQ(sim::LoadedModuleCount(), 0u) << "a command left the module loaded";
    EXPECT_EQ(sim::LiveThreadCount(), 0u) << "a command left a thread running";
    sim::Reset();
    fs::remove_all(dir_);
  }

  // qenusb --drive DIR ARGS...: the simulated C: drive of this test.
  ToolRun Qenusb(std::vector<std::string> args) {
    args.insert(args.begin(), {"--drive", Drive()});
    return QenusbOnItsOwnDrive(args);
  }
  // Without --drive: each run on a fresh drive of its own.
  ToolRun QenusbOnItsOwnDrive(std::vector<std::string> args) {
    args.insert(args.begin(), "qenusb");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    ToolRun run;
    run.code = qenusb::RunQenusb(static_cast<int>(argv.size()), argv.data(), out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
  }

  std::string Drive() const { return (dir_ / "C").string(); }
  std::string LogFile() const { return (dir_ / "C" / "Qen2kusb.log").string(); }
  std::string WriteFile(const std::string& name, const std::string& text) const {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // A machine of one printer with this device ID and NPA responder.
  std::string OnePrinter(const std::string& deviceId, const std::string& npa) const {
    return WriteFile("machine.json", R"({ "timeScale": 200, "loggingLevel": "0x11", "devices": [
  { "kind": "printer", "vid": "2F1A", "pid": "0301", "serial": "J3A1",
    "deviceId": ")" + deviceId + R"(", "npa": )" + npa + R"( } ] })");
  }

  fs::path dir_;
};

// ------------------------------------------------------------ usage and help

TEST_F(ToolCommandLine, BadCommandLinesPrintTheUsageAndExit2) {
  const std::string missing = (dir_ / "absent.bin").string();
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"frobnicate"},
      {"list", "--bogus"},
      {"id"},
      {"status", "1001", "--query", "A5 0"},
      {"help", "frobnicate"},
      {"query", "1001"},
      {"query", "1001", "A5Z"},
      {"query", "1001", "A5 0"},
      {"query", "1001", "A5", "--npa-print", "--no-reply"},
      {"print", "1001"},
      {"print", "1001", missing},
      {"print", "1001", WriteFile("job.bin", "x"), "--block", "0"},
      {"watch", "1001", "--seconds", "soon"},
      {"watch", "1001", "--start", "XY"},
      {"log", "a.log", "b.log"},
      {"--machine", missing, "list"},
  };
  for (const std::vector<std::string>& line : lines) {
    std::string shown;
    for (const std::string& a : line) shown += a + " ";
    const ToolRun run = Qenusb(line);
    EXPECT_EQ(run.code, qenusb::kExitUsage) << shown;
    EXPECT_THAT(run.err, HasSubstr("Usage: qenusb")) << shown;
    EXPECT_EQ(sim::LoadedModuleCount(), 0u) << shown << ": the module was loaded for a bad line";
  }
}

// Each command's help shows the options every command takes and the exit
// codes; `help COMMAND` is the same text.
TEST_F(ToolCommandLine, EveryCommandHasItsHelp) {
  for (const char* command :
       {"list", "status", "id", "query", "print", "watch", "log", "demo", "version", "help"}) {
    const ToolRun run = Qenusb({command, "--help"});
    EXPECT_EQ(run.code, qenusb::kExitDone) << command;
    EXPECT_THAT(run.out, HasSubstr(std::string("Usage: qenusb ") + command)) << command;
    EXPECT_THAT(run.out, HasSubstr("--machine FILE")) << command;
    EXPECT_THAT(run.out, HasSubstr("--drive DIR")) << command;
    EXPECT_THAT(run.out, HasSubstr("  3  no such printer\n")) << command;
    EXPECT_EQ(Qenusb({"help", command}).out, run.out) << command;
    EXPECT_EQ(sim::LoadedModuleCount(), 0u);
  }
  const ToolRun main = Qenusb({"--help"});
  EXPECT_THAT(main.out, HasSubstr("Subcommands:"));
  EXPECT_EQ(Qenusb({"help"}).out, main.out);
  for (const char* code : {"  0  done\n", "  1  the module failed", "  2  usage",
                           "  3  no such printer\n", "  4  the printer did not answer",
                           "  5  the printer answered with a failure"}) {
    EXPECT_THAT(main.out, HasSubstr(code));
  }
  const ToolRun version = Qenusb({"--version"});
  EXPECT_EQ(version.code, qenusb::kExitDone);
  EXPECT_THAT(version.out, ContainsRegex("^qenusb [0-9]+\\.[0-9]+ "));
  EXPECT_EQ(sim::LoadedModuleCount(), 0u);
}

TEST_F(ToolCommandLine, AFaultyMachineFileIsRefusedWithItsLine) {
  const std::string path = WriteFile("bad.json", "{\n  \"devices\": [\n    { \"kind\": \"printer\",\n"
                                                 "      \"vid\": \"2F1A\", \"pid\": true } ]\n}\n");
  const ToolRun run = Qenusb({"--machine", path, "list"});
  EXPECT_EQ(run.code, qenusb::kExitUsage);
  EXPECT_THAT(run.err, HasSubstr(path + ":4: key \"pid\""));
  EXPECT_EQ(sim::LoadedModuleCount(), 0u);
}

// ------------------------------------------------------------ the demo machine

// The golden texts: the output is the product. The module path is the one
// part that differs between builds.
TEST_F(ToolCommandLine, OutputOnTheDemoMachine) {
  struct Golden {
    std::vector<std::string> args;
    const char* file;
  };
  const Golden goldens[] = {
      {{"list"}, "list.txt"},
      {{"id", "1005"}, "id_1005.txt"},
      {{"query", "1001", "A5 00 03 00 E0 12"}, "query_answered.txt"},
      {{"query", "1003", "A5", "00", "03", "00", "E0", "12"}, "query_silent.txt"},
      {{"status"}, "status.txt"},
      {{"list", "--json"}, "list.json"},
      {{"id", "USB005", "--json"}, "id_1005.json"},
  };
  for (const Golden& g : goldens) {
    const ToolRun run = Qenusb(g.args);
    EXPECT_EQ(run.out, ReadText(kGoldenDir + g.file)) << g.file;
    if (std::string(g.file).find(".json") != std::string::npos) {
      EXPECT_NO_THROW(nlohmann::json::parse(run.out)) << g.file;
    }
  }
}

// Each way a command ends has its exit code and, when it is not done, one
// "qenusb: ..." line on stderr; stdout keeps the report.
TEST_F(ToolCommandLine, ExitCodesTellTheOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;    // on stdout
    const char* error;   // on stderr; empty: nothing there
  };
  const std::string job = WriteFile("job.bin", std::string(10000, 'x'));
  const Case cases[] = {
      {{"version"}, qenusb::kExitDone, "NetGetVersion         0x0102", ""},
      {{"query", "1001", "A5 00 03 00 E0 12"}, qenusb::kExitDone, "NETWRITE_OKAY", ""},
      {{"query", "1003", "A5 00 03 00 E0 12"}, qenusb::kExitNoAnswer,
       "no answer within the module's wait (the module does not switch a QNPAP or CPD printer",
       "qenusb: usb-desk_310 (HBIDI 1003): no answer"},
      // A print packet is never repeated after the NPA-mode packet.
      {{"query", "1003", "A5 00 04 00 00 1B 45", "--npa-print"}, qenusb::kExitNoAnswer,
       "status NETWRITE_TIMEOUT, 7 bytes written\n  the printer did not acknowledge the print "
       "packet within the module's wait\n",
       "did not acknowledge"},
      {{"query", "1002", "A5 00 04 00 00 1B 45", "--npa-print"}, qenusb::kExitDone,
       "acknowledged by the printer", ""},
      {{"query", "1001", "A5 00 03 00 E0 12", "--no-reply"}, qenusb::kExitDone, "no answer wanted", ""},
      {{"query", "4242", "A5 00 03 00 E0 12"}, qenusb::kExitNoPrinter, "",
       "qenusb: no such printer: \"4242\""},
      // One byte written gives the result 1, the value of NET_FAIL: the status
      // word says it was written and went unanswered.
      {{"query", "1001", "A5"}, qenusb::kExitNoAnswer,
       "status NPA_QUERY (unchanged), 1 byte written\n", "no answer"},
      {{"id", "4242"}, qenusb::kExitNoPrinter, "", "no such printer"},
      {{"id", "abc"}, qenusb::kExitNoPrinter, "",
       "qenusb: no such printer: \"abc\"; name a printer: its HBIDI (1001), its port (USB003), "
       "its port name (usb-desk_310(dk310x9)) or its serial number (dk310x9)"},
      {{"print", "1006", job, "--block", "4096"}, qenusb::kExitDone, "printed 10000 bytes", ""},
      {{"print", "4242", job}, qenusb::kExitNoPrinter, "", "no such printer"},
      {{"status", "1003"}, qenusb::kExitNoAnswer, "): no answer: ", "no answer"},
      {{"--module", (dir_ / "nothing.so").string(), "list"}, qenusb::kExitFailed, "",
       "qenusb: cannot load"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    const ToolRun run = Qenusb(c.args);
    EXPECT_EQ(run.code, c.code) << shown << "\n" << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr(c.says)) << shown;
    if (*c.error == '\0') {
      EXPECT_EQ(run.err, "") << shown;
    } else {
      EXPECT_THAT(run.err, HasSubstr(c.error)) << shown;
      EXPECT_EQ(run.err.rfind("qenusb: ", 0), 0u) << shown << run.err;
      EXPECT_THAT(run.out, ::testing::Not(HasSubstr("no such printer"))) << shown;
    }
  }
}

// A printer stays busy through every one of the module's 30 sends: the tool
// knows the handle, so it says so, and exits with "answered with a failure".
// (150 s of busy pauses; a faster clock would also shorten the module's waits
// for its read thread at NetClose to less than a slow machine needs.)
TEST_F(ToolCommandLine, APrinterBusyThroughEverySendIsReportedAsBusy) {
  const std::string machine = WriteFile("busy.json", R"({ "timeScale": 50, "devices": [
  { "kind": "printer", "vid": "2F1A", "pid": "0301", "serial": "J3A1",
    "deviceId": "MFG:Quenrix;CMD:QNPAP;MODEL:Jet 3;",
    "npa": { "rules": [ { "command": "00", "busyThenAck": 40 } ] } } ] })");
  const ToolRun run = Qenusb({"--machine", machine, "query", "J3A1", "A5 00 04 00 00 1B 45", "--npa-print"});
  EXPECT_EQ(run.code, qenusb::kExitPrinterFailed) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("NET_FAIL, status NPA_PRINT (unchanged)\n  the printer answered "
                                 "busy to every one of the module's 30 sends\n"));
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("unknown")));
  EXPECT_THAT(run.err, HasSubstr("qenusb: usb-jet_3(j3a1) (HBIDI 1001): the printer answered busy"));
}

// Wherever a command takes a printer, the HBIDI, the port, the port name and
// the serial number (letters in either case) name the same one.
TEST_F(ToolCommandLine, APrinterGoesByItsHandlePortPortNameOrSerialNumber) {
  for (const char* name : {"1005", "USB005", "usb005", "usb-inkjet_880(ij880k5521)",
                           "USB-InkJet_880(IJ880K5521)", "ij880k5521", "IJ880K5521"}) {
    const ToolRun id = Qenusb({"id", name});
    EXPECT_EQ(id.code, qenusb::kExitDone) << name << id.err;
    EXPECT_EQ(id.out, ReadText(kGoldenDir + "id_1005.txt")) << name;
    const ToolRun query = Qenusb({"query", name, "A5 00 03 00 E0 12"});
    EXPECT_THAT(query.out, HasSubstr("NetOpen               HBIDI 1005 (usb-inkjet_880(ij880k5521)): "
                                     "NET_OKAY\n")) << name;
    EXPECT_EQ(query.code, qenusb::kExitDone) << name << query.err;
  }
}

// The machine file's model list becomes the module's ReadPacketModels value,
// which decides the read size `id` reports.
TEST_F(ToolCommandLine, TheMachinesModelListSetsTheReadSize) {
  const std::string machine = WriteFile("models.json", R"({ "readPacketModels": [ "LaserLine", "Jet 3" ],
  "devices": [
  { "kind": "printer", "vid": "2F1A", "pid": "0301", "serial": "J3A1", "deviceId": "MFG:Quenrix;CMD:QNPAP;MODEL:Jet 3;" },
  { "kind": "printer", "vid": "2F1A", "pid": "0302", "serial": "J4A1", "deviceId": "MFG:Quenrix;CMD:QNPAP;MODEL:Jet 4;" } ] })");
  EXPECT_THAT(Qenusb({"--machine", machine, "id", "j3a1"}).out,
              HasSubstr("read size  64 bytes (a ReadPacketModels entry matches)"));
  EXPECT_THAT(Qenusb({"--machine", machine, "id", "j4a1"}).out,
              HasSubstr("read size  32 bytes (no ReadPacketModels entry matches)"));
}

// Two printers with one serial number: the serial names neither, and the
// error says which two; the port still names each.
TEST_F(ToolCommandLine, ASerialNumberOfTwoPrintersNamesNeither) {
  const std::string machine = WriteFile("twins.json", R"({ "devices": [
  { "kind": "printer", "vid": "2F1A", "pid": "0301", "serial": "SAME1", "deviceId": "MFG:Quenrix;CMD:QNPAP;MODEL:Jet 3;" },
  { "kind": "printer", "vid": "2F1A", "pid": "0302", "serial": "SAME1", "deviceId": "MFG:Quenrix;CMD:QNPAP;MODEL:Jet 4;" } ] })");
  const ToolRun twins = Qenusb({"--machine", machine, "id", "same1"});
  EXPECT_EQ(twins.code, qenusb::kExitNoPrinter);
  EXPECT_THAT(twins.err, HasSubstr("\"same1\" names 2 printers (usb-jet_3(same1), usb-jet_4(same1))"));
  const ToolRun byPort = Qenusb({"--machine", machine, "id", "USB002"});
  EXPECT_EQ(byPort.code, qenusb::kExitDone) << byPort.err;
  EXPECT_THAT(byPort.out, HasSubstr("port name usb-jet_4(same1)"));
}

// A host opens a printer before it talks to it and closes it after: the
// module's log shows NetOpen before the first NetWrite and NetClose after
// the last, and one read thread serving a print packet and all its resends.
TEST_F(ToolCommandLine, CommandsOnAPrinterOpenItFirstAndCloseItLast) {
  const std::string job = WriteFile("job.bin", std::string(5000, 'x'));
  const std::vector<std::vector<std::string>> commands = {
      {"query", "1002", "A5 00 04 00 00 1B 45", "--npa-print"},
      {"query", "USB001", "A5 00 03 00 E0 12"},
      {"print", "1006", job, "--block", "2000"},
  };
  for (const std::vector<std::string>& command : commands) {
    ASSERT_EQ(Qenusb(command).code, qenusb::kExitDone) << command[0] << " " << command[1];
    const std::string log = ReadText(LogFile());
    const size_t opened = log.find("Got NetOpen with HBIDI:");
    const size_t firstWrite = log.find("NetWrite called with HBIDI:");
    const size_t lastWrite = log.rfind("NetWrite called with HBIDI:");
    const size_t closed = log.find("Got NetClose(");
    ASSERT_NE(opened, std::string::npos) << command[0];
    ASSERT_NE(closed, std::string::npos) << command[0];
    EXPECT_LT(opened, firstWrite) << command[0];
    EXPECT_LT(lastWrite, closed) << command[0];
    size_t threadStarts = 0;
    for (size_t at = log.find("(), readPktSize:"); at != std::string::npos;
         at = log.find("(), readPktSize:", at + 1)) {
      ++threadStarts;
    }
    EXPECT_LE(threadStarts, 1u) << command[0];
  }
}

TEST_F(ToolCommandLine, PrintSendsTheFileInBlocksAndTheRawBytesArrive) {
  std::string data;
  for (int i = 0; i < 9000; ++i) data += static_cast<char>('A' + i % 26);
  const ToolRun run = Qenusb({"print", "1006", WriteFile("job.bin", data), "--block", "4000"});
  ASSERT_EQ(run.code, qenusb::kExitDone) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("block 1/3  4000 bytes  NetWrite 4000  status NETWRITE_OKAY\n"));
  EXPECT_THAT(run.out, HasSubstr("block 3/3  1000 bytes  NetWrite 1000  status NETWRITE_OKAY\n"));
  EXPECT_THAT(run.out, ContainsRegex("printed 9000 bytes in [0-9]+ ms"));
  // The sixth device of the demo machine, the forms printer, got every byte.
  const std::vector<uint8_t> raw = sim::NpaRawBytes(6);
  EXPECT_EQ(std::string(raw.begin(), raw.end()), data);
}

TEST_F(ToolCommandLine, WatchPrintsUnsolicitedPacketsAsTheyArrive) {
  const ToolRun run = Qenusb({"watch", "1005", "--count", "2", "--seconds", "300"});
  ASSERT_EQ(run.code, qenusb::kExitDone) << run.out << run.err;
  EXPECT_THAT(run.out, ContainsRegex("HBIDI 1005  packet A5 00 05 00 F1 01 00 4B\n"
                                     " +length 5  flags 0x00 \\(-\\)  command 0xF1"));
  EXPECT_THAT(run.out, HasSubstr("packets received      2\n"));
  EXPECT_THAT(run.out, HasSubstr("NetClose              HBIDI 1005\n"));
}

TEST_F(ToolCommandLine, WatchEndsAfterItsSecondsWithoutPackets) {
  const ToolRun run = Qenusb({"watch", "1001", "--seconds", "5"});
  EXPECT_EQ(run.code, qenusb::kExitDone) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("packets received      0\n"));
  // The default start request is one the printer answers: no time-out is
  // waited out first, and the log counts no unanswered query.
  EXPECT_THAT(run.out, HasSubstr("start request done    status NETWRITE_OKAY (answered)\n"));
  const ToolRun log = Qenusb({"log"});
  EXPECT_THAT(log.out, ContainsRegex("queries answered +1  first"));
  EXPECT_THAT(log.out, ::testing::Not(HasSubstr("unanswered")));
}

TEST_F(ToolCommandLine, DemoShowsEachExchangeAndEndsWithItsLogExplained) {
  const ToolRun run = Qenusb({"demo"});
  ASSERT_EQ(run.code, qenusb::kExitDone) << run.err;
  const std::vector<std::string> inOrder = {
      "== the printers\n", "HBIDI 1006  port USB006",
      "== a query answered\n", "answer                A5 00 08 00 E0 12 00 01 3C 00 12\n",
      "== a busy printer answered after resends\n", "acknowledged by the printer",
      "== a silent printer timing out\n", "no answer within the module's wait",
      "== an unsolicited packet reaching the callback\n", "packet A5 00 05 00 F1",
      "== a small raw print job\n", "status NETWRITE_OKAY",
      "== shutdown and unload\n", "unloaded\n",
      "== the module's log, summarised (qenusb log)\n", "0 unknown", "busy resends",
      "queries unanswered (time-out)", "raw data writes"};
  size_t at = 0;
  for (const std::string& piece : inOrder) {
    const size_t found = run.out.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << piece << "\n" << run.out;
    at = found + piece.size();
  }
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("skipped")));
}

// ------------------------------------------------------------ logs of the module

struct LogSituation {
  const char* name;
  const char* deviceId;
  const char* npa;
  std::vector<std::string> command;
  std::vector<const char*> summaryLines;  // patterns of the summary
};

class ModuleLogs : public ToolCommandLine, public ::testing::WithParamInterface<LogSituation> {};

constexpr char kQnpap[] = "MFG:Quenrix;CMD:QNPAP,PCL;MODEL:Jet 3;";
constexpr char kGeneric[] = "MFG:Quenrix;CMD:PCL;MODEL:Jet 3;";

TEST_P(ModuleLogs, LogExplainsWhatTheModuleDid) {
  const LogSituation& s = GetParam();
  std::vector<std::string> command = {"--machine", OnePrinter(s.deviceId, s.npa)};
  command.insert(command.end(), s.command.begin(), s.command.end());
  Qenusb(command);
  const ToolRun run = Qenusb({"log"});
  ASSERT_EQ(run.code, qenusb::kExitDone) << run.err;
  EXPECT_THAT(run.out, ContainsRegex(" 0 unknown;")) << run.out;
  for (const char* line : s.summaryLines) EXPECT_THAT(run.out, ContainsRegex(line)) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Situations, ModuleLogs,
    ::testing::Values(
        LogSituation{"FoundPrinters", kQnpap, "{}", {"list"},
                     {"Printers found: 1\n", "1001  usb-jet_3\\(j3a1\\)  on USB001"}},
        LogSituation{"AnsweredQuery", kQnpap,
                     R"({ "rules": [ { "command": "E0", "replies": [ { "data": "01 02" } ] } ] })",
                     {"query", "1001", "A5 00 03 00 E0 12"},
                     {"Printer 1001 \\(usb-jet_3\\(j3a1\\)\\):\n", "queries answered +1  first"}},
        LogSituation{"TimeOut", kQnpap, R"({ "echoLoopBack": false })",
                     {"query", "1001", "A5 00 03 00 E0 12"},
                     {"queries unanswered \\(time-out\\) +1  first",
                      "response wait ran out \\(no answer queued\\) +1 "}},
        LogSituation{"BusyResends", kQnpap, R"({ "rules": [ { "command": "00", "busyThenAck": 2 } ] })",
                     {"query", "1001", "A5 00 04 00 00 1B 45", "--npa-print"},
                     {"print packets acknowledged +1  first", "busy resends +2  first"}},
        LogSituation{"NpaModeRecovery", kGeneric,
                     R"({ "rules": [ { "command": "E0", "replies": [ { "silent": true },
                                                                     { "data": "01" } ] } ] })",
                     {"query", "1001", "A5 00 03 00 E0 12"},
                     {"NPA-mode recoveries +1  first", "queries answered +1  first",
                      "of them after NPA-mode recovery +1  first"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Read errors cannot be described in a machine file: they are injected here
// into a machine set up from one, and the host's query made directly.
TEST_F(ToolCommandLine, LogExplainsReadPipeErrors) {
  qenusb::MachineDescription machine;
  std::string error;
  ASSERT_TRUE(qenusb::LoadMachineFile(
      OnePrinter(kQnpap, R"({ "rules": [ { "command": "E0", "replies": [ { "data": "01", "latencyMs": 500 } ] } ] })"),
      &machine, &error))
      << error;
  std::vector<sim::DeviceId> ids;
  ASSERT_TRUE(qenusb::ApplyMachine(machine, &ids, &error)) << error;
  sim::SetCDrive(Drive());
  sim::FailReadsWith(ids[0], plat::err::kCrc, 2);
  {
    qenusb::ModuleApi api;
    ASSERT_TRUE(api.Load(QEN_MODULE_PATH, &error)) << error;
    uint32_t result = NET_FAIL;
    ASSERT_EQ(qenusb::EnumeratePrinters(api, &result).size(), 1u);
    const qenusb::NpaOutcome outcome =
        qenusb::SendNpa(api, 1001, {0xA5, 0x00, 0x03, 0x00, 0xE0, 0x12}, qenusb::NpaRequest::Query);
    EXPECT_EQ(outcome.status, NETWRITE_OKAY);
    api.NetShutdown();
    ASSERT_TRUE(api.Unload());
  }
  const ToolRun run = Qenusb({"log"});
  ASSERT_EQ(run.code, qenusb::kExitDone) << run.err;
  EXPECT_THAT(run.out, ContainsRegex("read data error \\(CRC\\), read pipe closed and re-opened +2  first"))
      << run.out;
  EXPECT_THAT(run.out, ContainsRegex("queries answered +1  first"));
}

// A module's log cut in the middle of a line, and the same log with lines of
// other programs in it: what can be read is still explained.
TEST_F(ToolCommandLine, LogCutShortOrWithForeignLines) {
  Qenusb({"--machine",
          OnePrinter(kQnpap, R"({ "rules": [ { "command": "E0", "replies": [ { "data": "01" } ] } ] })"),
          "query", "1001", "A5 00 03 00 E0 12"});
  const std::string log = ReadText(LogFile());
  ASSERT_FALSE(log.empty());

  // Cut in the middle of the line that says the query was answered, or late in
  // the log when that line is not where expected.
  size_t cut = log.find("NPA_QUERY", log.find("RESPONSE : "));
  if (cut == std::string::npos) cut = log.size() - 20;
  ASSERT_NE(log[cut], '\n');
  const ToolRun cutRun = Qenusb({"log", WriteFile("cut.log", log.substr(0, cut))});
  EXPECT_EQ(cutRun.code, qenusb::kExitDone);
  EXPECT_THAT(cutRun.out, HasSubstr("The log ends in the middle of a line"));
  EXPECT_THAT(cutRun.out, ContainsRegex("1001  usb-jet_3\\(j3a1\\)  on USB001"));

  std::string mixed;
  std::istringstream lines(log);
  std::string line;
  size_t n = 0;
  while (std::getline(lines, line)) {
    mixed += line + "\n";
    if (++n % 40 == 0) mixed += "spooler: job 17 queued by another program\n";
  }
  mixed += std::string("\x01\x02 binary \xFF\n");
  const size_t foreign = n / 40 + 1;
  const ToolRun mixedRun = Qenusb({"log", WriteFile("mixed.log", mixed)});
  EXPECT_EQ(mixedRun.code, qenusb::kExitDone);
  EXPECT_THAT(mixedRun.out, HasSubstr(" " + std::to_string(foreign) + " unknown;"));
  EXPECT_THAT(mixedRun.out, HasSubstr("spooler: job 17 queued by another program"));
  EXPECT_THAT(mixedRun.out, ContainsRegex("queries answered +1  first"));
}

// The drive keeps the last run's log for `qenusb log`, but a run with logging
// off must not leave the one before it to be taken for its own.
TEST_F(ToolCommandLine, ARunWithLoggingOffLeavesNoOlderLogBehind) {
  ASSERT_EQ(Qenusb({"list"}).code, qenusb::kExitDone);
  ASSERT_TRUE(fs::exists(LogFile()));
  const std::string quiet = WriteFile("quiet.json", R"({ "devices": [
  { "kind": "printer", "vid": "2F1A", "pid": "0301", "serial": "J3A1", "deviceId": "MFG:Quenrix;CMD:QNPAP;MODEL:Jet 3;" } ] })");
  ASSERT_EQ(Qenusb({"--machine", quiet, "list"}).code, qenusb::kExitDone);
  const ToolRun run = Qenusb({"log"});
  EXPECT_EQ(run.code, qenusb::kExitUsage);
  EXPECT_THAT(run.err, HasSubstr("only while its LoggingLevel is set"));
}

// Without --drive every run writes its log on a drive of its own (two runs at
// once never share a log) and leaves it, whole, as the last run's log for
// `qenusb log`; a run with logging off leaves none.
TEST_F(ToolCommandLine, EachRunHasItsOwnDriveAndLeavesItsLogAsTheLastRuns) {
  const char* const before = std::getenv("TMPDIR");
  const std::string saved = before == nullptr ? "" : before;
  ::setenv("TMPDIR", dir_.c_str(), 1);
  const fs::path last = dir_ / ("qenusb-" + std::to_string(::getuid())) / "last.log";

  ASSERT_EQ(QenusbOnItsOwnDrive({"query", "1001", "A5 00 03 00 E0 12"}).code, qenusb::kExitDone);
  const std::string firstDrive = sim::CDrivePath();
  ASSERT_EQ(QenusbOnItsOwnDrive({"query", "1002", "A5 00 03 00 E0 12"}).code, qenusb::kExitDone);
  EXPECT_NE(sim::CDrivePath(), firstDrive);
  EXPECT_NE(sim::CDrivePath(), Drive());
  const std::string log = ReadText(last.string());
  EXPECT_THAT(log, HasSubstr("NetWrite called with HBIDI:1002"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("NetWrite called with HBIDI:1001")));
  const ToolRun explained = QenusbOnItsOwnDrive({"log"});
  EXPECT_EQ(explained.code, qenusb::kExitDone) << explained.err;
  EXPECT_THAT(explained.out, HasSubstr("Log " + last.string()));

  const std::string quiet = WriteFile("quiet.json", R"({ "devices": [
  { "kind": "printer", "vid": "2F1A", "pid": "0301", "serial": "J3A1", "deviceId": "MFG:Quenrix;CMD:QNPAP;MODEL:Jet 3;" } ] })");
  ASSERT_EQ(QenusbOnItsOwnDrive({"--machine", quiet, "list"}).code, qenusb::kExitDone);
  EXPECT_FALSE(fs::exists(last));
  EXPECT_EQ(QenusbOnItsOwnDrive({"log"}).code, qenusb::kExitUsage);

  if (before == nullptr) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", saved.c_str(), 1);
  }
}

TEST_F(ToolCommandLine, LogPacketsDecodesTheExchangesOfTheDemo) {
  Qenusb({"query", "1001", "A5 00 03 00 E0 12"});
  const ToolRun run = Qenusb({"log", "--packets"});
  ASSERT_EQ(run.code, qenusb::kExitDone);
  EXPECT_THAT(run.out, ContainsRegex("write  line [0-9]+  length 3  flags 0x00 \\(-\\)  command 0xE0  "
                                     "sub-command 0x12\n +A5 00 03 00 E0 12\n"));
  EXPECT_THAT(run.out, ContainsRegex("read   line [0-9]+  length 8  flags 0x00 \\(-\\)  command 0xE0  "
                                     "sub-command 0x12\n +A5 00 08 00 E0 12 00 01 3C 00 12\n"));
}

}  // namespace
