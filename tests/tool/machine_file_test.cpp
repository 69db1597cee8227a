// Simulated machines from JSON descriptions: the demo fleet as the module and
// a host meet it, and the messages that refuse a faulty file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/device_id.h"
#include "machine_file.h"
#include "platform/devices.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_devices.h"
#include "platform/sim/sim_npa.h"
#include "../support/sim_pipes.h"

namespace {

using simpipes::Bytes;
using simpipes::Send;

// The fixture and the built-in comparison both read this path, so the fleet checked below and the
// text compared with the module's copy come from one file.
const std::string kDemoFile = std::string(QEN_SOURCE_DIR) + "/examples/machines/demo.json";
// The comparisons with interface paths are exact, so the braces and the lower-case letters matter
// here.
const char kPrintingGuid[] = "{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";

// What \PIPE01 delivers within `waitMs` virtual milliseconds of each read:
// reads of 64 bytes, joined, until one times out.
Bytes Receive(sim::DeviceId id, uint32_t waitMs) {
  // SIZE_MAX leaves the timeout as the practical end of the reading, so a call costs at least
  // `waitMs` of virtual time after the last bytes have come.
  return simpipes::Joined(simpipes::Receive(id, waitMs, SIZE_MAX, 64));
}

// Bytes 1 and 2 count the bytes that follow them, high byte first: 0x0003 covers the flags byte
// 0x00, the command and the sub-command. The answers and packets compared below are built alike,
// with flags in byte 3 and the command in byte 4.
const Bytes kQuery = {0xA5, 0x00, 0x03, 0x00, 0xE0, 0x12};    // 0xE0 query, sub-command 0x12
// Command 0x00 with one data byte. The acknowledgement repeats that command byte, which is how the
// busy test knows its answer.
const Bytes kPrintPacket = {0xA5, 0x00, 0x03, 0x00, 0x00, 0x41};

// Puts the demo fleet into the simulation before each test. The tests address devices by their
// place in `ids`: 0 to 5 are the printers, 6 is the storage device, 7 the scanner and 8 the fax
// modem. Moving a device within demo.json therefore shifts the expectations of every test on this
// fixture.
class DemoMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Both calls in this function are found through the qenusb type of `machine`; the
    // using-declarations for them come after this class. A fatal failure here makes gtest skip the
    // test body.
    ASSERT_TRUE(LoadMachineFile(kDemoFile, &machine, &error)) << error;
    ASSERT_TRUE(ApplyMachine(machine, &ids, &error)) << error;
    // The tests index `ids` up to 8 without further checks, so a different count has to stop the
    // test here.
    ASSERT_EQ(ids.size(), 9u);
  }
  // gtest calls this after a failed SetUp too, so a fleet that was applied in part does not stay
  // in the simulation for the next test.
  void TearDown() override { sim::Reset(); }

  qenusb::MachineDescription machine;
  // Filled by ApplyMachine with one id for each device of the description.
  std::vector<sim::DeviceId> ids;
};

using qenusb::ApplyMachine;
using qenusb::LoadMachineFile;

TEST_F(DemoMachine, PlugsInTheFleetWithItsSettings) {
  EXPECT_EQ(sim::TimeScale(), 50);
  uint32_t level = 0;
  // The file's logging level reaches the module through the registry, so it is read back under the
  // module's own settings key and not from `machine`.
  ASSERT_TRUE(sim::RegGetDword(qenusb::kModuleSettingsKey, "LoggingLevel", &level));
  EXPECT_EQ(level, 0x11u);

  // Two printers of one model, told apart by their serial numbers.
  EXPECT_EQ(sim::InterfacePath(ids[0], sim::kPrintingClass),
            std::string("\\\\?\\usb#vid_2f1a&pid_0102#QX52A01187#") + kPrintingGuid);
  EXPECT_EQ(sim::InterfacePath(ids[1], sim::kPrintingClass),
            std::string("\\\\?\\usb#vid_2f1a&pid_0102#QX52A01342#") + kPrintingGuid);
  EXPECT_EQ(sim::RegGetString(sim::EnumKeyPath(ids[0]), "Service"), "usbprint");
  // No serial number: the "#Inst_" form, which gives an empty serial text.
  const std::string instPath = sim::InterfacePath(ids[2], sim::kPrintingClass);
  EXPECT_NE(instPath.find("#Inst_"), std::string::npos) << instPath;
  EXPECT_EQ(qen::InstancePart(instPath), "");
  // Capital markers, as current Windows spells symbolic links.
  EXPECT_EQ(sim::InterfacePath(ids[4], sim::kPrintingClass).rfind("\\\\?\\USB#VID_2F1A&PID_0388#", 0),
            0u);

  // The other devices: all-USB class only, with the markers the filter knows.
  for (size_t i = 6; i < 9; ++i) {
    // An empty path means that the device has no interface of that class. A search of the printing
    // class does not meet these three, while one of the all-USB class does.
    EXPECT_EQ(sim::InterfacePath(ids[i], sim::kPrintingClass), "") << i;
    EXPECT_NE(sim::InterfacePath(ids[i], sim::kUsbDevicesClass), "") << i;
  }
  // The storage device and the scanner are marked by their service names, the fax modem below by
  // its first lower filter.
  EXPECT_EQ(sim::RegGetString(sim::EnumKeyPath(ids[6]), "Service"), "USBSTOR");
  EXPECT_EQ(sim::RegGetString(sim::EnumKeyPath(ids[7]), "Service"), "usbscan");
  const auto fax = sim::DeviceSpec(ids[8]);
  // Both the spec and its filter list may be absent, so both are checked before the next line
  // dereferences them.
  ASSERT_TRUE(fax && fax->lowerFilters);
  EXPECT_EQ(*fax->lowerFilters, std::vector<std::string>{"winacusb"});

  // A responder is attached to the six printers and to none of the other three devices.
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(sim::HasNpaPrinter(ids[i]), i < 6) << i;
}

// Each printer is what it claims to be, by the tests the module applies to
// its device ID.
TEST_F(DemoMachine, PrintersAreClassifiedAsTheirRoles) {
  // What the module's functions should make of one printer; row i of the table belongs to ids[i].
  struct Expected {
    uint16_t classFlags;
    bool getsNpaModePacket;  // at enumeration: neither QNPAP nor CPD
    std::string portName;
  };
  // Port names are in lower case with blanks turned into underscores, and the path's instance
  // follows in parentheses. The third row has no parentheses because ids[2] has an "#Inst_" path,
  // whose instance part is empty. The last row shows that a device ID can be accepted although it
  // gives no class flags at all.
  const Expected expected[] = {
      {0x000B, false, "usb-laserline_5200(qx52a01187)"},
      {0x000B, false, "usb-laserline_5200(qx52a01342)"},
      {0x000B, false, "usb-desk_310"},
      {0x0003, true, "usb-p8_office(p8x40022)"},
      {0x002B, false, "usb-inkjet_880(ij880k5521)"},
      {0x0000, false, "usb-formsmaster_4100(fm41000918)"},
  };
  for (size_t i = 0; i < 6; ++i) {
    const auto spec = sim::DeviceSpec(ids[i]);
    ASSERT_TRUE(spec && spec->deviceId) << i;
    const std::string& id = *spec->deviceId;
    EXPECT_TRUE(qen::IsAcceptedDeviceId(id)) << id;
    EXPECT_EQ(qen::DeviceClassFlags(id), expected[i].classFlags) << id;
    // The packet is due where IsCpdDeviceId says no, which in this fleet is the case for ids[3]
    // alone.
    EXPECT_EQ(!qen::IsCpdDeviceId(id), expected[i].getsNpaModePacket) << id;
    const std::string path = sim::InterfacePath(ids[i], sim::kPrintingClass);
    // The name is built from two sources, the model field of the device ID and the instance in the
    // interface path. A missing model field counts as empty text.
    EXPECT_EQ(qen::BuildPortName(qen::DeviceIdField(id, qen::kModelKey).value_or(""),
                                 qen::InstancePart(path)),
              expected[i].portName);
  }
  // The printer with the generic command set waits for the NPA-mode packet.
  EXPECT_FALSE(sim::NpaModeOn(ids[3]));
  // Nothing has been sent to either printer yet, so both lines look at the state the printers were
  // plugged in with.
  EXPECT_TRUE(sim::NpaModeOn(ids[0]));
}

TEST_F(DemoMachine, RespondersAnswerAsDescribed) {
  // Quick: the query's answer, header included, after 20 ms.
  ASSERT_TRUE(Send(ids[0], kQuery));
  // The count 0x0008 covers flags 0x00, the repeated command 0xE0 and sub-command 0x12, and five
  // data bytes.
  EXPECT_EQ(Receive(ids[0], 500),
            (Bytes{0xA5, 0x00, 0x08, 0x00, 0xE0, 0x12, 0x00, 0x01, 0x3C, 0x00, 0x12}));

  // Busy three times before acknowledging a print packet.
  std::vector<uint8_t> flags;
  // Each request takes the next reply of the rule, so the fourth request is the first to get past
  // the three busy answers. The packet must be sent again each time, since a busy answer is not
  // followed by a later acknowledgement.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(Send(ids[1], kPrintPacket));
    const Bytes answer = Receive(ids[1], 500);
    // An acknowledgement is the header alone: start byte, two count bytes, flags and command. The
    // size is checked first because bytes 3 and 4 are indexed next.
    ASSERT_EQ(answer.size(), 5u) << i;
    EXPECT_EQ(answer[4], 0x00);  // acknowledged with command byte 0x00
    flags.push_back(answer[3]);
  }
  EXPECT_EQ(flags, (std::vector<uint8_t>{0x92, 0x92, 0x92, 0x00}));

  // Silent, the loop-back packet included.
  ASSERT_TRUE(Send(ids[2], kQuery));
  ASSERT_TRUE(Send(ids[2], sim::kLoopBackPacket));
  // One wait covers both packets, as neither may bring an answer.
  EXPECT_EQ(Receive(ids[2], 1000), Bytes{});
  // The printer did take the query, so the silence above is its own and not that of a packet which
  // never arrived.
  EXPECT_EQ(sim::NpaRequestCount(ids[2], 0xE0), 1u);

  // The generic printer answers only once it is in NPA mode.
  ASSERT_TRUE(Send(ids[3], kQuery));
  // The query is dropped and not kept for later. The comparison after the mode packet takes in
  // everything received, so a late answer to this first query would fail it.
  EXPECT_EQ(Receive(ids[3], 500), Bytes{});
  ASSERT_TRUE(Send(ids[3], sim::kStartNpaModePacket));
  ASSERT_TRUE(Send(ids[3], kQuery));
  EXPECT_EQ(Receive(ids[3], 500), (Bytes{0xA5, 0x00, 0x06, 0x00, 0xE0, 0x12, 0x00, 0x02, 0x01}));

  // The inkjet speaks up every 30 s of virtual time.
  sim::SetTimeScale(2000);
  // This limit runs on the real clock, which the time scale does not touch. At scale 2000 the 30
  // virtual seconds pass in 15 ms, so two packets need about 30 ms; the ten seconds are room for a
  // loaded machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sim::NpaRepliesSent(ids[4]) < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(sim::NpaRepliesSent(ids[4]), 2u);
  // Lowering the scale also gives the wait below its full 50 ms of real time; at 2000 it would
  // last 25 microseconds.
  sim::SetTimeScale(1);  // no further packet for 30 s
  const Bytes unsolicited = {0xA5, 0x00, 0x05, 0x00, 0xF1, 0x01, 0x00, 0x4B};
  const Bytes got = Receive(ids[4], 50);
  // More than two packets may have come, because the printer goes on sending between the loop's
  // last look and the change of scale. The loop below therefore compares packet by packet, eight
  // bytes at a time.
  ASSERT_GE(got.size(), 2 * unsolicited.size());
  for (size_t at = 0; at < got.size(); at += unsolicited.size()) {
    // The end is held within `got`, so an incomplete last packet shows up as a mismatch and not as
    // a read past the vector.
    EXPECT_EQ(Bytes(got.begin() + at, got.begin() + std::min(got.size(), at + unsolicited.size())),
              unsolicited);
  }
}

TEST(BuiltInMachine, IsTheShippedDemoFile) {
  // Binary mode keeps the line ends as they are in the file, since the comparison below is made
  // byte by byte.
  std::ifstream in(kDemoFile, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that cannot be opened also reads as empty text, and is reported here instead of as a
  // difference between the two texts.
  ASSERT_FALSE(text.str().empty());
  // Any edit of demo.json, even of its blanks, must also reach the text built into the program.
  EXPECT_EQ(qenusb::BuiltInMachineJson(), text.str());
  EXPECT_EQ(qenusb::BuiltInMachine().devices.size(), 9u);
}

// Ends every entry with a line feed, the last included, so entry n of the list is line n + 1 of
// the file and the line numbers in the expected messages can be counted off.
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// One printer whose lines 4 to 6 are the variable part.
std::string PrinterFile(const std::vector<std::string>& middle) {
  // Three lines come first, so middle[n] is line n + 4. The third one ends in a comma within the
  // printer object, so `middle` has to begin with a key and must not end with a comma.
  std::vector<std::string> lines = {"{", "  \"devices\": [", "    { \"kind\": \"printer\","};
  lines.insert(lines.end(), middle.begin(), middle.end());
  lines.push_back("    }");
  lines.push_back("  ]");
  lines.push_back("}");
  return Lines(lines);
}

// Holds the identifying keys a valid printer needs, so that the fault under test is the one
// reported. There is no comma at the end; cases that go on append it.
const char kIds[] = "      \"vid\": \"2F1A\", \"pid\": \"0102\", \"deviceId\": \"MFG:Quenrix;MODEL:L;\"";

struct BadFile {
  const char* what;
  std::string text;
  // Compared whole. It starts with the name handed to the parser and the line, counted from 1.
  std::string message;
};

TEST(MachineFile, RefusesFaultsWithTheirLine) {
  const BadFile cases[] = {
      {"wrong type",
       PrinterFile({std::string(kIds) + ",",
                    "      \"npa\": { \"rules\": [ { \"command\": \"E0\", \"replies\": [",
                    "        { \"latencyMs\": \"20\" } ] } ] }"}),
       "t.json:6: key \"latencyMs\": expected a number, got a string"},
      {"unknown key",
       PrinterFile({std::string(kIds) + ",",
                    "      \"npa\": { \"rules\": [ { \"command\": \"E0\", \"replies\": [",
                    "        { \"latencyMs\": 20,", "          \"latencyMS\": 30 } ] } ] }"}),
       "t.json:7: unknown key \"latencyMS\" in devices[0].npa.rules[0].replies[0]"},
      {"missing field",
       Lines({"{", "  \"devices\": [", "    { \"kind\": \"printer\",", "      \"vid\": \"2F1A\",",
              "      \"pid\": \"0102\" }", "  ]", "}"}),
       "t.json:3: missing key \"deviceId\" in devices[0]"},
      {"missing field of the machine", Lines({"{", "  \"timeScale\": 5", "}"}),
       "t.json:1: missing key \"devices\" in the machine"},
      {"a model that is no string",
       Lines({"{", "  \"readPacketModels\": [ \"Laser 5\",", "    5 ],", "  \"devices\": [] }"}),
       "t.json:3: readPacketModels[1]: expected a string, got a number"},
      {"bad hex", PrinterFile({"      \"vid\": \"2G1A\", \"pid\": \"0102\", \"deviceId\": \"x\""}),
       "t.json:4: key \"vid\": \"2G1A\" is not a hex number"},
      {"hex out of range",
       PrinterFile({"      \"vid\": \"0x12345\", \"pid\": \"0102\", \"deviceId\": \"x\""}),
       "t.json:4: key \"vid\": \"0x12345\" is out of range (0x0 to 0xFFFF)"},
      {"number out of range", PrinterFile({std::string(kIds) + ",", "      \"portNumber\": 1000"}),
       "t.json:5: key \"portNumber\": 1000 is out of range (0 to 999)"},
      {"below the least",
       PrinterFile({std::string(kIds) + ",",
                    "      \"npa\": { \"rules\": [ { \"command\": \"E0\",",
                    "        \"replies\": [ { \"packets\": 0 } ] } ] }"}),
       "t.json:6: key \"packets\": 0 is out of range (1 to 1000)"},
      {"not a whole number", PrinterFile({std::string(kIds) + ",", "      \"portNumber\": 2.5"}),
       "t.json:5: key \"portNumber\": expected a whole number, got 2.5"},
      {"time scale", Lines({"{", "  \"timeScale\": 0,", "  \"devices\": []", "}"}),
       "t.json:2: key \"timeScale\": 0 is out of range (more than 0, at most 100000)"},
      {"bad bytes",
       PrinterFile({std::string(kIds) + ",",
                    "      \"npa\": { \"rules\": [ { \"command\": \"E0\",",
                    "        \"replies\": [ { \"data\": \"A5 0\" } ] } ] }"}),
       "t.json:6: key \"data\": \"A5 0\" is not a list of hex bytes"},
      // The number before a line feed is read together with the line feed.
      {"array element on its own line",
       PrinterFile({std::string(kIds) + ",",
                    "      \"npa\": { \"rules\": [ { \"command\": \"E0\", \"replies\": [ {",
                    "        \"chunkSizes\": [", "          5,", "          -1", "        ] } ] } ] }"}),
       "t.json:8: devices[0].npa.rules[0].replies[0].chunkSizes[1]: -1 is out of range (0 to 65536)"},
      {"element of the wrong type",
       Lines({"{", "  \"devices\": [", "    7", "  ]", "}"}),
       "t.json:3: devices[0]: expected an object, got a number"},
      {"unknown kind", Lines({"{", "  \"devices\": [", "    { \"kind\": \"copier\" }", "  ]", "}"}),
       "t.json:3: key \"kind\": \"copier\" is not a kind of device (printer, storage, scanner, fax)"},
      {"key of another kind",
       Lines({"{", "  \"devices\": [",
              "    { \"kind\": \"storage\", \"vid\": \"1\", \"pid\": \"2\",",
              "      \"deviceId\": \"MFG:Quenrix;\" }", "  ]", "}"}),
       "t.json:4: unknown key \"deviceId\" in devices[0]"},
      {"key given twice", PrinterFile({std::string(kIds) + ",", "      \"vid\": \"2F1B\""}),
       "t.json:5: key \"vid\" is given twice"},
      {"unsolicited command",
       PrinterFile({std::string(kIds) + ",",
                    "      \"npa\": { \"unsolicited\": { \"everyMs\": 100,", "        \"command\": \"E0\" } }"}),
       "t.json:6: key \"command\": unsolicited packets have command bytes F0 to FF"},
      {"two rules for one command",
       PrinterFile({std::string(kIds) + ",", "      \"npa\": { \"rules\": [",
                    "        { \"command\": \"E0\", \"replies\": [] },",
                    "        { \"command\": 224, \"busyThenAck\": 2 } ] }"}),
       "t.json:7: devices[0].npa.rules[1]: a second rule for the same command"},
      {"same instance twice",
       Lines({"{", "  \"devices\": [",
              "    { \"kind\": \"scanner\", \"vid\": \"1\", \"pid\": \"2\", \"serial\": \"ab\" },",
              "    { \"kind\": \"storage\", \"vid\": \"0001\", \"pid\": \"2\", \"serial\": \"AB\" }",
              "  ]", "}"}),
       "t.json:4: devices[1]: the same vendor, product and instance as devices[0]"},
      {"syntax error", Lines({"{", "  \"timeScale\": 5", "  \"devices\": []", "}"}),
       "t.json:3: syntax error while parsing object - unexpected string literal; expected '}'"},
      // At the end of the input the last line read is named.
      {"cut short", Lines({"{", "  \"devices\": ["}),
       "t.json:2: syntax error while parsing value - unexpected end of input; expected '[', '{', "
       "or a literal"},
      {"lines ended by CR LF",
       "{\r\n  \"devices\": [\r\n    { \"kind\": \"fax\", \"vid\": 1, \"pid\": 2 }\r\n  ]\r\n}\r\n",
       "t.json:3: missing key \"marker\" in devices[0]"},
  };
  // The description and the error text are new for each case, so nothing a refused file left
  // behind can reach the next one. The checks do not stop the loop, so one run shows every case
  // that differs.
  for (const BadFile& c : cases) {
    qenusb::MachineDescription machine;
    std::string error;
    EXPECT_FALSE(qenusb::ParseMachineDescription(c.text, "t.json", &machine, &error)) << c.what;
    EXPECT_EQ(error, c.message) << c.what << "\n" << c.text;
  }
}

// JSON numbers are taken as decimal, while strings are read as hex in either case and with or
// without "0x". So "vid": 12 gives 12, but "subCommand": "12" gives 0x12.
TEST(MachineFile, ReadsEveryFormOfTheResponder) {
  const std::string text = Lines({
      "{ \"loggingLevel\": 17, \"devices\": [",
      "  { \"kind\": \"printer\", \"vid\": 12, \"pid\": \"0x00aB\", \"serial\": \"S1\",",
      "    \"instance\": \"i1\", \"instancePrefix\": \"inst_\", \"portNumber\": 7,",
      "    \"deviceId\": \"MFG:Quenrix;\",",
      "    \"npa\": { \"needsNpaMode\": true, \"echoLoopBack\": false, \"loopBackFlags\": \"80\",",
      "      \"rawBytesPerSecond\": 1000,",
      "      \"rules\": [",
      "        { \"command\": \"0xE0\", \"subCommand\": \"12\", \"replies\": [",
      "          { \"flags\": \"92\", \"times\": 2 },",
      "          { \"data\": \"0102 03\", \"echoData\": true, \"command\": \"E1\", \"subCommand\": 5,",
      "            \"raw\": \"\", \"latencyMs\": 9, \"packets\": 3, \"garbage\": \"FF\",",
      "            \"chunkSizes\": [1, 0], \"gapMs\": 4 } ] },",
      "        { \"command\": 0, \"busyThenAck\": 2, \"busyFlags\": \"0x80\" } ],",
      "      \"defaultReplies\": [ { \"silent\": true } ],",
      "      \"unsolicited\": { \"everyMs\": 500, \"command\": \"f2\" } } },",
      "  { \"kind\": \"fax\", \"vid\": 1, \"pid\": 2, \"marker\": \"service\" } ] }",
  });
  qenusb::MachineDescription machine;
  std::string error;
  ASSERT_TRUE(qenusb::ParseMachineDescription(text, "t.json", &machine, &error)) << error;
  // The text sets no time scale, so this is the default.
  EXPECT_EQ(machine.timeScale, 1);
  EXPECT_EQ(machine.loggingLevel, 17u);
  ASSERT_EQ(machine.devices.size(), 2u);

  const qenusb::DeviceDescription& p = machine.devices[0];
  EXPECT_EQ(p.usb.vid, 12);
  EXPECT_EQ(p.usb.pid, 0xAB);
  EXPECT_EQ(p.usb.instance, "i1");
  EXPECT_EQ(p.usb.instancePrefix, "inst_");
  EXPECT_EQ(p.usb.portNumber, 7u);
  // The responder is optional, and the lines below dereference it.
  ASSERT_TRUE(p.npa);
  EXPECT_TRUE(p.npa->config.needsNpaMode);
  EXPECT_FALSE(p.npa->config.echoLoopBack);
  EXPECT_EQ(p.npa->config.loopBackFlags, 0x80);
  EXPECT_EQ(p.npa->config.rawBytesPerSecond, 1000u);
  ASSERT_EQ(p.npa->rules.size(), 2u);
  const qenusb::NpaRuleDescription& query = p.npa->rules[0];
  EXPECT_EQ(query.command, 0xE0);
  EXPECT_EQ(query.subCommand, 0x12);
  // The doubled entry fills places 0 and 1, so the file's second reply is found at place 2.
  ASSERT_EQ(query.rule.replies.size(), 3u);  // "times": 2 answers two requests
  EXPECT_EQ(query.rule.replies[0].flags, 0x92);
  EXPECT_EQ(query.rule.replies[1].flags, 0x92);
  const sim::NpaReply& r = query.rule.replies[2];
  // The text was "0102 03": blanks between bytes may be left out.
  EXPECT_EQ(r.data, (Bytes{1, 2, 3}));
  EXPECT_TRUE(r.echoData);
  EXPECT_EQ(r.command, 0xE1);
  EXPECT_EQ(r.subCommand, 5);
  EXPECT_EQ(r.raw, Bytes{});
  EXPECT_EQ(r.latencyMs, 9u);
  EXPECT_EQ(r.packets, 3);
  EXPECT_EQ(r.garbage, Bytes{0xFF});
  EXPECT_EQ(r.chunkSizes, (std::vector<size_t>{1, 0}));
  EXPECT_EQ(r.gapMs, 4u);
  // A busy streak: twice the busy flags, then acknowledgements.
  const sim::NpaRule& busy = p.npa->rules[1].rule;
  // "busyThenAck": 2 becomes two replies with the given busy flags 0x80 and a third with flags
  // 0x00.
  ASSERT_EQ(busy.replies.size(), 3u);
  EXPECT_EQ(busy.replies[1].flags, 0x80);
  EXPECT_EQ(busy.replies[2].flags, 0x00);
  ASSERT_TRUE(p.npa->defaultRule);
  // at() throws on an empty list, which gtest reports as a failure of this test.
  EXPECT_TRUE(p.npa->defaultRule->replies.at(0).silent);
  ASSERT_TRUE(p.npa->unsolicited);
  EXPECT_EQ(p.npa->unsolicited->everyMs, 500u);
  EXPECT_EQ(p.npa->unsolicited->command, 0xF2);

  const qenusb::DeviceDescription& fax = machine.devices[1];
  EXPECT_EQ(fax.kind, qenusb::DeviceKind::FaxModem);
  EXPECT_FALSE(fax.npa);
  // The marker "service" shows in the service name; no lower filter is needed for it.
  EXPECT_EQ(fax.usb.service, "usbmodem");
}

// Every example of the machine-file guide is a file the tool takes as it
// stands, and sets up a machine whose printers the module finds.
TEST(MachineFile, TheGuidesExamplesLoadAsWritten) {
  std::ifstream in(std::string(QEN_SOURCE_DIR) + "/docs/machine-files.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string guide = text.str();
  // Counted because a guide that could not be read gives empty text, and the loop would then pass
  // without testing anything.
  size_t examples = 0;
  for (size_t at = guide.find("```json\n"); at != std::string::npos;
       at = guide.find("```json\n", at + 1)) {
    // Skips the opening fence, whose seven characters and line feed make 8.
    const size_t start = at + 8;
    const std::string example = guide.substr(start, guide.find("```", start) - start);
    qenusb::MachineDescription machine;
    std::string error;
    ASSERT_TRUE(qenusb::ParseMachineDescription(example, "example", &machine, &error))
        << error << "\n" << example;
    std::vector<sim::DeviceId> ids;
    ASSERT_TRUE(qenusb::ApplyMachine(machine, &ids, &error)) << error;
    // `ids` is new in each pass, so this counts the devices of the current example alone.
    EXPECT_EQ(ids.size(), machine.devices.size());
    ++examples;
  }
  EXPECT_GE(examples, 7u) << "the guide's examples were not found";
  // This test has no fixture whose TearDown would remove the plugged-in devices.
  sim::Reset();
}

TEST(MachineFile, UnreadableFileIsNamed) {
  qenusb::MachineDescription machine;
  std::string error;
  EXPECT_FALSE(LoadMachineFile("/nonexistent/m.json", &machine, &error));
  // No line number follows the name here, as there was no text to read one from.
  EXPECT_EQ(error, "/nonexistent/m.json: cannot be read");
}

}  // namespace
