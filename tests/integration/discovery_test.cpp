// Finding the printers through the exports: handles and port names as discovery
// gives them, the Ports key, the printer record the host receives, class
// flags and the NPA-mode packet, and the custom port name agreeing with the
// name discovery registered.
#include <atomic>
#include <cstring>
#include <thread>

#include "../forced_end_support.h"
#include "module_fixture.h"
#include "platform/sim/sim_devices.h"
#include "platform/sim/sim_npa.h"

namespace qentest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kPortsKey[] = "SOFTWARE\\QUENRIX\\Optavane\\QENUSB\\Ports";
constexpr char kLaser[] = "MFG:Quenrix;CMD:QNPAP,PCL;MODEL:Laser 5;";

// What the enumeration callback received, record by record.
std::vector<QEN_PRINTER> g_records;

int32_t QEN_CALL Record(QEN_PRINTER* printer) {
  g_records.push_back(*printer);
  return 0;
}

class DiscoveryTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    g_records.clear();
  }
  // The handle given for each system port USB001 to USB010 in one NetEnumerate.
  std::map<std::string, uint16_t> Enumerate() {
    g_records.clear();
    EXPECT_EQ(api.NetEnumerate(Record), static_cast<uint32_t>(NET_OKAY));
    std::map<std::string, uint16_t> found;
    for (const QEN_PRINTER& r : g_records) found[r.portName] = r.bibiHandle;
    return found;
  }
  static std::optional<uint32_t> PortsHandle(const std::string& portName) {
    uint32_t value = 0;
    if (!sim::RegGetDword(std::string(kPortsKey) + "\\" + portName, "hBidi", &value)) {
      return std::nullopt;
    }
    return value;
  }
};

using Handles = std::map<std::string, uint16_t>;

TEST_F(DiscoveryTest, HandlesFollowDiscoveryOrderAndStartAgainAfterAReload) {
  sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "AB12CD", kLaser));
  sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "ZZ9", kLaser));  // same model, other serial
  Load();
  EXPECT_EQ(Enumerate(), (Handles{{"USB001", 1001}, {"USB002", 1002}}));
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_STREQ(g_records[0].printerName, "usb-laser_5(ab12cd)");
  EXPECT_STREQ(g_records[1].printerName, "usb-laser_5(zz9)");
  EXPECT_THAT(sim::RegSubkeys(kPortsKey), ElementsAre("usb-laser_5(ab12cd)", "usb-laser_5(zz9)"));
  EXPECT_EQ(PortsHandle("usb-laser_5(ab12cd)"), 1001u);
  EXPECT_EQ(PortsHandle("usb-laser_5(zz9)"), 1002u);

  // A second enumeration finds the same printers and writes nothing: a value
  // taken away stays away.
  ASSERT_TRUE(sim::RegDeleteValue(std::string(kPortsKey) + "\\usb-laser_5(zz9)", "hBidi"));
  EXPECT_EQ(Enumerate(), (Handles{{"USB001", 1001}, {"USB002", 1002}}));
  EXPECT_EQ(PortsHandle("usb-laser_5(zz9)"), std::nullopt);
  EXPECT_EQ(api.NetOpen(1003, nullptr), static_cast<uint32_t>(NET_FAIL));

  // After a reload the handles are given afresh, in the same order; the Ports
  // subkeys of the first load are not read and not rewritten.
  ASSERT_TRUE(sim::RegSetDword(std::string(kPortsKey) + "\\usb-laser_5(ab12cd)", "hBidi", 4242));
  Unload();
  Load();
  EXPECT_EQ(Enumerate(), (Handles{{"USB001", 1001}, {"USB002", 1002}}));
  EXPECT_EQ(PortsHandle("usb-laser_5(ab12cd)"), 4242u);
  EXPECT_EQ(PortsHandle("usb-laser_5(zz9)"), std::nullopt);
}

TEST_F(DiscoveryTest, HandlesStayUniqueWhenPortsCannotBeWritten) {
  sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "A1", kLaser));
  sim::PlugIn(sim::PrinterSpec(0x1234, 0x0043, "B2", kLaser));
  sim::PlugIn(sim::PrinterSpec(0x1234, 0x0044, "C3", kLaser));
  sim::SetHklmWritable(false);
  Load();
  EXPECT_EQ(Enumerate(), (Handles{{"USB001", 1001}, {"USB002", 1002}, {"USB003", 1003}}));
  EXPECT_EQ(Enumerate(), (Handles{{"USB001", 1001}, {"USB002", 1002}, {"USB003", 1003}}));
  EXPECT_FALSE(sim::KeyExists(kPortsKey));
}

// A printer that is unplugged and plugged in again under a new path keeps its
// handle, and the handle then reaches the new device: a query (answered through
// a read thread that ran across the replug), raw data and the device ID. The
// "#Inst_" form names no serial number (the printer object reads it from the
// USB descriptor), so discovery meets it under a name it does not know; the
// serial-number form is recognised by discovery's own name.
struct ReplugCase {
  const char* name;
  bool instanceForm;  // the replug: a new instance; else a new product ID
};

class ReplugTest : public DiscoveryTest, public ::testing::WithParamInterface<ReplugCase> {
 protected:
  void TearDown() override {
    DiscoveryTest::TearDown();
    for (sim::DeviceId id : printers_) sim::DetachNpaPrinter(id);
  }
  sim::DeviceId PlugPrinter(const sim::UsbDeviceSpec& spec) {
    const sim::DeviceId id = sim::PlugIn(spec);
    EXPECT_TRUE(sim::AttachNpaPrinter(id));
    sim::SetNpaDefaultRule(id, sim::NpaAnswer({0x01, 0x02, 0x03}));
    printers_.push_back(id);
    return id;
  }
  // The laser printer in the case's name form.
  sim::UsbDeviceSpec LaserSpec() const {
    sim::UsbDeviceSpec spec = sim::PrinterSpec(0x1234, 0x0042, "K7Q2", kLaser);
    if (GetParam().instanceForm) {
      spec.instance = "6&2a1b3c4d&0&1";
      spec.instancePrefix = "Inst_";
    }
    return spec;
  }
  // What the printer looks like plugged in again under a new path.
  void GiveNewPath(sim::UsbDeviceSpec& spec) const {
    if (GetParam().instanceForm) {
      spec.instance = "6&2a1b3c4d&0&2";
    } else {
      spec.pid = 0x0043;
    }
  }
  // A query on the handle: its status word, NETWRITE_OKAY when answered.
  uint16_t Query(uint16_t handle) {
    std::vector<uint8_t> query = sim::NpaPacket(0x00, 0x31, {0x01});
    std::vector<uint8_t> answer(64);
    uint16_t length = static_cast<uint16_t>(answer.size());
    uint16_t status = NPA_QUERY;
    api.NetWrite(handle, query.data(), static_cast<uint32_t>(query.size()), answer.data(), &length,
                 0, &status);
    return status;
  }
  uint32_t RawWrite(uint16_t handle, std::vector<uint8_t> data) {
    uint16_t length = 0;
    uint16_t status = NON_NPA_PRINT;
    const uint32_t written = api.NetWrite(handle, data.data(), static_cast<uint32_t>(data.size()),
                                          nullptr, &length, 0, &status);
    EXPECT_EQ(status, NETWRITE_OKAY);
    return written;
  }
  std::vector<sim::DeviceId> printers_;
};

TEST_P(ReplugTest, TheOldHandleReachesThePrinterUnderItsNewPath) {
  sim::UsbDeviceSpec spec = LaserSpec();
  const sim::DeviceId first = PlugPrinter(spec);
  Load();
  EXPECT_EQ(Enumerate(), (Handles{{"USB001", 1001}}));
  ASSERT_EQ(g_records.size(), 1u);
  EXPECT_STREQ(g_records[0].printerName, "usb-laser_5(k7q2)");
  EXPECT_EQ(api.NetOpen(1001, nullptr), static_cast<uint32_t>(NET_OKAY));  // the read thread stays
  EXPECT_EQ(Query(1001), NETWRITE_OKAY);

  sim::Unplug(first);
  GiveNewPath(spec);
  spec.portNumber = 4;
  const sim::DeviceId second = PlugPrinter(spec);
  EXPECT_EQ(Enumerate(), (Handles{{"USB004", 1001}}));
  EXPECT_EQ(Enumerate(), (Handles{{"USB004", 1001}}));
  EXPECT_THAT(sim::RegSubkeys(kPortsKey), ElementsAre("usb-laser_5(k7q2)"));
  EXPECT_EQ(api.NetOpen(1002, nullptr), static_cast<uint32_t>(NET_FAIL));

  sim::ClearNpaRecords(first);
  EXPECT_EQ(Query(1001), NETWRITE_OKAY);
  EXPECT_EQ(sim::NpaRequestCount(second, 0x31), 1u);
  EXPECT_EQ(RawWrite(1001, {'j', 'o', 'b'}), 3u);
  EXPECT_EQ(sim::NpaRawBytes(second), (std::vector<uint8_t>{'j', 'o', 'b'}));
  EXPECT_TRUE(sim::NpaWrites(first).empty());
  char id[256] = {};
  uint32_t size = sizeof id;
  EXPECT_EQ(api.NetGetDeviceIDString(1001, id, &size), static_cast<uint32_t>(NET_OKAY));
  EXPECT_STREQ(id, kLaser);
  api.NetClose(1001);
}

// Without an enumeration in between: the first write after the replug fails
// to open the old path, its discovery run finds the printer under the new one,
// and the retry goes there; so does the query's read pass.
TEST_P(ReplugTest, TheFirstWriteAfterTheReplugFindsThePrinter) {
  sim::UsbDeviceSpec spec = LaserSpec();
  const sim::DeviceId first = PlugPrinter(spec);
  Load();
  EXPECT_EQ(Enumerate(), (Handles{{"USB001", 1001}}));
  sim::Unplug(first);
  GiveNewPath(spec);
  const sim::DeviceId second = PlugPrinter(spec);
  EXPECT_EQ(RawWrite(1001, {'j', 'o', 'b'}), 3u);
  EXPECT_EQ(sim::NpaRawBytes(second), (std::vector<uint8_t>{'j', 'o', 'b'}));
  EXPECT_EQ(Query(1001), NETWRITE_OKAY);
  EXPECT_EQ(sim::NpaRequestCount(second, 0x31), 1u);
}

INSTANTIATE_TEST_SUITE_P(Forms, ReplugTest,
                         ::testing::Values(ReplugCase{"InstanceForm", true},
                                           ReplugCase{"SerialForm", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two identical printers without a serial number anywhere: each gets a handle
// and a name of its own, the first keeps the name it has always had, and
// neither is taken for the other plugged in again. When one of them is plugged
// in again under a new path, it keeps its handle.
TEST_F(ReplugTest, IdenticalPrintersWithoutSerialNumbersAreTwoPrinters) {
  sim::UsbDeviceSpec spec = sim::PrinterSpec(0x1234, 0x0042, "", kLaser);
  spec.instancePrefix = "Inst_";
  spec.instance = "6&2a1b3c4d&0&1";
  const sim::DeviceId first = PlugPrinter(spec);
  spec.instance = "6&2a1b3c4d&0&2";
  const sim::DeviceId second = PlugPrinter(spec);
  Load();
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(Enumerate(), (Handles{{"USB001", 1001}, {"USB002", 1002}}));
    ASSERT_EQ(g_records.size(), 2u);
    EXPECT_STREQ(g_records[0].printerName, "usb-laser_5");
    EXPECT_STREQ(g_records[1].printerName, "usb-laser_5;2");
  }
  EXPECT_THAT(sim::RegSubkeys(kPortsKey), ElementsAre("usb-laser_5", "usb-laser_5;2"));
  EXPECT_EQ(RawWrite(1002, {'b'}), 1u);
  EXPECT_EQ(RawWrite(1001, {'a'}), 1u);
  EXPECT_EQ(sim::NpaRawBytes(first), (std::vector<uint8_t>{'a'}));
  EXPECT_EQ(sim::NpaRawBytes(second), (std::vector<uint8_t>{'b'}));

  sim::Unplug(first);
  spec.instance = "6&2a1b3c4d&0&3";
  spec.portNumber = 4;
  const sim::DeviceId moved = PlugPrinter(spec);
  EXPECT_EQ(Enumerate(), (Handles{{"USB002", 1002}, {"USB004", 1001}}));
  EXPECT_EQ(RawWrite(1001, {'c'}), 1u);
  EXPECT_EQ(RawWrite(1002, {'d'}), 1u);
  EXPECT_EQ(sim::NpaRawBytes(moved), (std::vector<uint8_t>{'c'}));
  EXPECT_EQ(sim::NpaRawBytes(second), (std::vector<uint8_t>{'b', 'd'}));
  EXPECT_EQ(api.NetOpen(1003, nullptr), static_cast<uint32_t>(NET_FAIL));
}

// A descriptor request that fails is not "no serial number": the printer is
// not registered under a name without one, and a later run, once the request
// succeeds, registers it under its whole name.
struct DescriptorFault {
  const char* name;
  uint32_t code;
  int count;       // failures of the request
  size_t firstRun; // printers found by the first enumeration
};

class DescriptorFaultTest : public DiscoveryTest,
                            public ::testing::WithParamInterface<DescriptorFault> {};

TEST_P(DescriptorFaultTest, APrinterWhoseSerialNumberCannotBeReadIsFoundLater) {
  const DescriptorFault& c = GetParam();
  sim::UsbDeviceSpec spec = sim::PrinterSpec(0x1234, 0x0042, "K7Q2", kLaser);
  spec.instance = "6&2a1b3c4d&0&1";
  spec.instancePrefix = "Inst_";
  const sim::DeviceId id = sim::PlugIn(spec);
  sim::FailControl(id, c.code, c.count);
  Load();
  EXPECT_EQ(Enumerate().size(), c.firstRun);
  if (c.firstRun == 0) EXPECT_FALSE(sim::KeyExists(kPortsKey));
  sim::ClearDeviceFaults(id);
  EXPECT_EQ(Enumerate(), (Handles{{"USB001", 1001}}));
  ASSERT_EQ(g_records.size(), 1u);
  EXPECT_STREQ(g_records[0].printerName, "usb-laser_5(k7q2)");
  EXPECT_THAT(sim::RegSubkeys(kPortsKey), ElementsAre("usb-laser_5(k7q2)"));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, DescriptorFaultTest,
    ::testing::Values(DescriptorFault{"DeviceDescriptorOnce", 0x220000, 1, 1},
                      DescriptorFault{"DeviceDescriptorAlways", 0x220000, 1000, 0},
                      DescriptorFault{"StringDescriptorOnce", 0x220020, 1, 1},
                      DescriptorFault{"StringDescriptorAlways", 0x220020, 1000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The texts by which the twin enumeration exports, NetEnumerate and the
// address, information and open exports differ: each call's log holds its own
// lines (a leading '~' stands for the time stamp and a blank, '=' for the time
// stamp alone) and none of the texts that set it apart from its twin.
struct TextCase {
  const char* name;
  void (*call)(const Exports&);
  std::vector<std::string> lines;
  std::vector<std::string> absent;
};

std::string LiteralPattern(const std::string& line) {
  std::string pattern;
  size_t at = 0;
  if (!line.empty() && (line[0] == '~' || line[0] == '=')) {
    pattern = StampPattern() + (line[0] == '~' ? " " : "");
    at = 1;
  }
  for (; at < line.size(); ++at) {
    if (std::strchr("\\^$.|?*+()[]{}", line[at]) != nullptr) pattern += '\\';
    pattern += line[at];
  }
  return pattern;
}

class ExportTextTest : public DiscoveryTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(ExportTextTest, EachCallLogsItsOwnTexts) {
  const TextCase& c = GetParam();
  sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "AB12CD", kLaser));
  SetLevel(0x01);
  Load();
  c.call(api);
  Unload();
  for (const std::string& line : c.lines) {
    EXPECT_EQ(LogLinesMatching(LiteralPattern(line)).size(), 1u) << line;
  }
  const std::string text = LogText();
  for (const std::string& absent : c.absent) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Exports, ExportTextTest,
    ::testing::Values(
        TextCase{"SpecificPortFound",
                 [](const Exports& e) { e.NetEnumSpecificPort("USB001", Record); },
                 {"~Got NetEnumSpecificPort with pPortName:USB001, callBack:" +
                      std::to_string(static_cast<int>(reinterpret_cast<intptr_t>(Record))),
                  "devPortNameMap entry: usb-laser_5(ab12cd) ",
                  "~NetEnumSpecificPort(): for portName:USB001, mapped to "
                  "customPortName:usb-laser_5(ab12cd) ",
                  "~NetEnumSpecificPort(): for portName:USB001, callBack with "
                  "thePrinter.bibiHandle:1001 ",
                  "Got NetEnumSpecificPortPort - returning NET_OKAY"},
                 {"NetEnumSpecific()", "NetEnumSpecific with", "maped",
                  "NetEnumSpecificPort - returning NET_OKAY"}},
        TextCase{"SpecificFound", [](const Exports& e) { e.NetEnumSpecific("USB001", Record); },
                 {"~Got NetEnumSpecific with pPortName:USB001, callBack:" +
                      std::to_string(static_cast<int>(reinterpret_cast<intptr_t>(Record))),
                  "~NetEnumSpecific(): for portName:USB001, mapped to "
                  "customPortName:usb-laser_5(ab12cd) ",
                  "~NetEnumSpecific(): for portName:USB001, callBack with "
                  "thePrinter.bibiHandle:1001 ",
                  "Got NetEnumSpecificPort - returning NET_OKAY"},
                 {"devPortNameMap entry", "NetEnumSpecificPort()", "NetEnumSpecificPort with",
                  "maped", "NetEnumSpecificPortPort"}},
        TextCase{"SpecificPortCustomName",
                 [](const Exports& e) { e.NetEnumSpecificPort("usb-laser_5(ab12cd)", Record); },
                 {"~NetEnumSpecificPort(): for portName:usb-laser_5(ab12cd), maped to "
                  "customPortName:usb-laser_5(ab12cd) "},
                 {"mapped", "NetEnumSpecific()"}},
        TextCase{"SpecificCustomName",
                 [](const Exports& e) { e.NetEnumSpecific("usb-laser_5(ab12cd)", Record); },
                 {"~NetEnumSpecific(): for portName:usb-laser_5(ab12cd), maped to "
                  "customPortName:usb-laser_5(ab12cd) "},
                 {"mapped", "NetEnumSpecificPort()"}},
        TextCase{"SpecificPortNoPrinterOnPort",
                 [](const Exports& e) { e.NetEnumSpecificPort("USB009", Record); },
                 {"Got NetEnumSpecificPort - returning NET_FAIL"},
                 {"NetEnumSpecific()", "callBack with"}},
        TextCase{"SpecificNoPrinterOnPort",
                 [](const Exports& e) { e.NetEnumSpecific("USB009", Record); },
                 {"Got NetEnumSpecific() - returning NET_FAIL"},
                 {"NetEnumSpecificPort", "Got NetEnumSpecific - returning", "callBack with"}},
        TextCase{"SpecificPortUnknownName",
                 [](const Exports& e) { e.NetEnumSpecificPort("nosuch", Record); },
                 {"Got NetEnumSpecificPort - returning NET_FAIL"},
                 {"NetEnumSpecific()", "callBack with"}},
        TextCase{"SpecificUnknownName",
                 [](const Exports& e) { e.NetEnumSpecific("nosuch", Record); },
                 {"Got NetEnumSpecific - returning NET_FAIL"},
                 {"NetEnumSpecificPort", "Got NetEnumSpecific() - returning", "callBack with"}},
        TextCase{"Enumerate", [](const Exports& e) { e.NetEnumerate(Record); },
                 {"=Got NetEnumerate with  callBack:" +
                      std::to_string(static_cast<int>(reinterpret_cast<intptr_t>(Record))) + " ",
                  "~NetEnumerate(): calling NetEnumSpecificPort(USB001) ",
                  "~NetEnumerate(): calling NetEnumSpecificPort(USB010) ",
                  "Got NetEnumSpecificPortPort - returning NET_OKAY"},
                 {"NetEnumSpecific()", "NetEnumSpecific with"}},
        TextCase{"SpecificAddr",
                 [](const Exports& e) {
                   e.NetEnumSpecific("USB001", Record);
                   std::vector<uint8_t> address(1000, 0);
                   e.NetGetSpecificAddr(1001, address.data());
                 },
                 {"~Got NetEnumSpecificAddr with HBIDI: 1001 ",
                  "~Got NetEnumSpecificAddr with HBIDI: 1001 filling the "
                  "pAddr->USB_struct.szPortName as: USB001 ",
                  "Got NetGetSpecificAddr -  returning NET_OKAY"},
                 {"NetGetSpecificAddr with", "NetEnumSpecificAddr -"}},
        TextCase{"InfoTypes",
                 [](const Exports& e) {
                   e.NetGetInfo(1001, 1, 0, 0, 0);
                   e.NetGetInfo(1001, 2, 0, 0, 0);
                 },
                 {"~NetGetInfo(): Returning NET_OKAY, as we no longer enumerate any custom ports ",
                  "~NetGetInfo(): Returning NET_FAIL for other \"type\""},
                 {"NOT ENUMERATING"}},
        TextCase{"Open",
                 [](const Exports& e) {
                   e.NetEnumSpecific("USB001", Record);
                   e.NetOpen(1001, nullptr);
                 },
                 {"~Got NetOpen with HBIDI:1001, callBack:0", "Got NetOpen()",
                  "~NetOpen(): set pfnCallBack to:0  ", "Got NetOpen() - returning NET_OKAY"},
                 {"Could not validateBidiHandle"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The custom port name equals the name discovery registered: model names
// around both bounds, serial numbers from the symbolic name and from the
// descriptor, both spellings of the markers.
struct NameCase {
  const char* name;
  size_t modelLength;
  const char* instancePrefix;  // "": the serial number is in the symbolic name
  bool upperCaseMarkers;
  size_t serialLength = 6;
};

class CustomNameTest : public DiscoveryTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(CustomNameTest, TheEnumerationFindsThePrinterDiscoveryRegistered) {
  const NameCase& c = GetParam();
  std::string model;
  for (size_t i = 0; model.size() < c.modelLength; ++i) model += (i % 7 == 3) ? ' ' : 'M';
  std::string serial = "Ser123";
  while (serial.size() < c.serialLength) serial += 'S';
  sim::UsbDeviceSpec spec =
      sim::PrinterSpec(0x1234, 0x0042, serial, "MFG:Quenrix;CMD:QNPAP;MODEL:" + model + ";");
  spec.upperCaseMarkers = c.upperCaseMarkers;
  if (*c.instancePrefix != '\0') {
    spec.instance = "6&2a1b3c4d&0&1";
    spec.instancePrefix = c.instancePrefix;
  }
  sim::PlugIn(spec);
  Load();
  EXPECT_EQ(Enumerate(), (Handles{{"USB001", 1001}}));
  ASSERT_EQ(g_records.size(), 1u);
  const std::string printerName = g_records[0].printerName;
  EXPECT_EQ(printerName.rfind("usb-mmm_mmmm", 0), 0u) << printerName;
  EXPECT_EQ(printerName.size(),
            std::min<size_t>(79, 4 + std::min<size_t>(c.modelLength, 256) + serial.size() + 2));
}

INSTANTIATE_TEST_SUITE_P(
    Names, CustomNameTest,
    ::testing::Values(NameCase{"Model126", 126, "", false}, NameCase{"Model127", 127, "", false},
                      NameCase{"Model128", 128, "", false}, NameCase{"Model256", 256, "", true},
                      NameCase{"Model257", 257, "", false}, NameCase{"Model300Inst", 300, "Inst_", false},
                      NameCase{"Model128Inst", 128, "Inst_", true},
                      NameCase{"Model20LowerInst", 20, "inst_", false},
                      NameCase{"Serial30", 20, "", false, 30},
                      NameCase{"Serial30Inst", 20, "Inst_", true, 30}),
    [](const auto& info) { return std::string(info.param.name); });

// Class flags, first match wins, and START_NPA_MODE on PIPE00 exactly for the
// printers that are not QNPAP or CPD printers, never from NetEnumSpecific.
struct FlagCase {
  const char* name;
  const char* deviceId;
  uint16_t flags;
  bool npaMode;
};

class ClassFlagTest : public DiscoveryTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(ClassFlagTest, FlagsAndTheNpaModePacket) {
  const FlagCase& c = GetParam();
  const sim::DeviceId id = sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "S1", c.deviceId));
  SetLevel(0x01);
  Load();
  EXPECT_EQ(api.NetEnumSpecificPort("USB001", Record), static_cast<uint32_t>(NET_OKAY));
  ASSERT_EQ(g_records.size(), 1u);
  EXPECT_EQ(g_records[0].classFlags, c.flags);
  const auto writes = sim::PipeOutWrites(id);
  if (c.npaMode) {
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_EQ(writes[0].size(), 19u);
    EXPECT_EQ(writes[0][0], 0xA5);
    EXPECT_EQ(writes[0][1] * 256 + writes[0][2], 16);  // the bytes after the length field
  } else {
    EXPECT_THAT(writes, IsEmpty());
  }
  sim::ClearPipeOut(id);
  EXPECT_EQ(api.NetEnumSpecific("USB001", Record), static_cast<uint32_t>(NET_OKAY));
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[1].classFlags, c.flags);
  EXPECT_THAT(sim::PipeOutWrites(id), IsEmpty());
  Unload();
  const std::string stamp = StampPattern();
  EXPECT_EQ(LogLinesMatching("EnumSpecificPort: Successfully wrote START_NPA_MODE").size(),
            c.npaMode ? 1u : 0u);
  const bool cpd = c.flags == QEN_CLASS_CPD;
  EXPECT_EQ(LogLinesMatching(stamp + " NetEnumSpecificPort\\(\\): got CPDNPA001 \\|'ing "
                                     "CPD_INKJET_001 bit ")
                .size(),
            cpd ? 1u : 0u);
  EXPECT_EQ(
      LogLinesMatching(stamp + " NetEnumSpecific\\(\\): got CPDNPA001 \\|'ing CPD_INKJET_001 bit ")
          .size(),
      cpd ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Printers, ClassFlagTest,
    ::testing::Values(
        FlagCase{"Qnpap", "MFG:Quenrix;CMD:QNPAP,PCL;MODEL:Laser 5;", QEN_CLASS_QNPAP, false},
        FlagCase{"FormsQnpap", "MFG:Quenrix;CMD:QNPAP;MODEL:FORMS 9;", QEN_CLASS_FORMS, false},
        FlagCase{"FormsOnly", "MFG:Quenrix;CMD:PCL;MODEL:Forms 2;", QEN_CLASS_FORMS, true},
        FlagCase{"Cpd", "MFG:Other;CMD:Cpdnpa00,PCL;MODEL:Ink 3;", QEN_CLASS_CPD, false},
        FlagCase{"Generic", "MFG:Quenrix;CMD:PCL,PJL;MODEL:Office 1;", QEN_CLASS_GENERIC, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiscoveryTest, TheRecordIsFilledByteForByte) {
  sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "AB12CD",
                               "MFG:Quenrix;CMD:QNPAP;MODEL:" + std::string(90, 'L') + ";"));
  Load();
  const std::string hostName = "USB001" + std::string(94, 'h');  // port 1, 100 characters
  EXPECT_EQ(api.NetEnumSpecificPort(hostName.c_str(), Record), static_cast<uint32_t>(NET_OKAY));
  ASSERT_EQ(g_records.size(), 1u);
  uint8_t bytes[180];
  std::memcpy(bytes, &g_records[0], sizeof bytes);
  const std::string printerName = "usb-" + std::string(90, 'l') + "(ab12cd)";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes)), printerName.substr(0, 79));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 80)), hostName.substr(0, 79));
  EXPECT_EQ(bytes[79], 0);
  EXPECT_EQ(bytes[159], 0);
  const std::vector<uint8_t> numbers(bytes + 160, bytes + 178);
  EXPECT_EQ(numbers, (std::vector<uint8_t>{0x0B, 0x00, 0xE9, 0x03, 0x00, 0x04, 0x00, 0x00, 0, 0,
                                           0, 0, 0, 0, 0, 0, 0, 0}));

  // The host's port name is kept whole for the address record, which takes
  // exactly 80 bytes of it at offset 861 and nothing else.
  std::vector<uint8_t> address(1000, 0xEE);
  EXPECT_EQ(api.NetGetSpecificAddr(1001, address.data()), static_cast<uint32_t>(NET_OKAY));
  for (size_t i = 0; i < address.size(); ++i) {
    if (i >= 861 && i < 941) {
      EXPECT_EQ(address[i], static_cast<uint8_t>(hostName[i - 861])) << i;
    } else {
      EXPECT_EQ(address[i], 0xEE) << i;
    }
  }
}

// The callback runs with no module mutex held: it may call other exports,
// the single-port enumeration among them, from another thread too.
std::atomic<bool> g_calledBack{false};
const Exports* g_api = nullptr;

int32_t QEN_CALL CallOtherExports(QEN_PRINTER* printer) {
  const uint16_t handle = printer->bibiHandle;
  EXPECT_EQ(g_api->NetOpen(handle, nullptr), static_cast<uint32_t>(NET_OKAY));
  std::vector<uint8_t> address(1000, 0);
  EXPECT_EQ(g_api->NetGetSpecificAddr(handle, address.data()), static_cast<uint32_t>(NET_OKAY));
  std::thread other([&] {
    EXPECT_EQ(g_api->NetEnumSpecific("USB001", Record), static_cast<uint32_t>(NET_OKAY));
  });
  other.join();
  g_api->NetClose(handle);
  g_calledBack = true;
  return 0;
}

TEST_F(DiscoveryTest, ACallbackMayCallOtherExports) {
  sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "AB12CD", kLaser));
  Load();
  g_api = &api;
  g_calledBack = false;
  EXPECT_EQ(api.NetEnumSpecificPort("USB001", CallOtherExports), static_cast<uint32_t>(NET_OKAY));
  EXPECT_TRUE(g_calledBack);
  ASSERT_EQ(g_records.size(), 1u);  // the nested NetEnumSpecific
  EXPECT_EQ(g_records[0].bibiHandle, 1001);
}

// Host threads look printers up while another thread's discovery inserts
// them; under ThreadSanitizer a lookup that reads a half-made entry shows.
TEST_F(DiscoveryTest, LookupsRaceDiscoveryInserts) {
  for (uint16_t i = 0; i < 8; ++i) {
    sim::PlugIn(sim::PrinterSpec(0x1234, static_cast<uint16_t>(0x0100 + i), "R" + std::to_string(i),
                                 kLaser));
  }
  Load();
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> seen{0};
  std::atomic<int> passes{0};
  constexpr int kReaders = 3;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        for (uint32_t h = 1001; h <= 1008; ++h) {
          if (api.NetOpen(h, nullptr) == NET_OKAY) ++seen;
        }
        ++passes;
      }
    });
  }
  // The readers are in their loops before discovery begins.
  while (passes.load() < kReaders) std::this_thread::yield();
  const Handles handles = Enumerate();
  // Two passes per reader more: at least one whole pass began after the
  // inserts, and finds the printers.
  const int passesAtEnd = passes.load();
  while (passes.load() < passesAtEnd + 2 * kReaders) std::this_thread::yield();
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(handles.size(), 8u);
  for (const auto& entry : handles) {
    EXPECT_GE(entry.second, 1001);
    EXPECT_LE(entry.second, 1008);
  }
  EXPECT_GT(seen.load(), 0);
}

}  // namespace
}  // namespace qentest

namespace qentest {
namespace {

// Every device discovery passes over, with the line that says why, and the
// handles it opened all closed again.
TEST_F(DiscoveryTest, DevicesPassedOverAndWhy) {
  sim::PlugIn(sim::StorageSpec(0x0781, 0x5567, "4C53"));
  sim::UsbDeviceSpec silent = sim::PrinterSpec(0x1234, 0x0050, "NOID", kLaser);
  silent.deviceId.reset();  // the device ID request fails
  sim::PlugIn(silent);
  sim::PlugIn(sim::PrinterSpec(0x1234, 0x0051, "OTHER", "MFG:Acme;CMD:PCL;MODEL:Jet 1;"));
  sim::PlugIn(sim::PrinterSpec(0x1234, 0x0052, "NOMODEL", "MFG:Quenrix;CMD:QNPAP;"));
  sim::PlugIn(sim::PrinterSpec(0x1234, 0x0053, "BLANKS", "MFG:Quenrix;CMD:QNPAP;MODEL:Model 5  Plus;"));
  SetLevel(0x01);
  Load();
  EXPECT_EQ(Enumerate(), (Handles{{"USB004", 1001}}));
  ASSERT_EQ(g_records.size(), 1u);
  EXPECT_STREQ(g_records[0].printerName, "usb-model_5__plus(blanks)");
  EXPECT_EQ(sim::OpenDeviceHandleCount(), 0u);
  Unload();

  const std::string s = StampPattern() + " ";
  // Ten runs over two classes; the storage device is in the first class only.
  EXPECT_EQ(LogLinesMatching(s + "ProcessFoundDevice\\(\\): myCreateFile\\(\\) failed error:[0-9]+, "
                                 "rc=INVALID HANDLE VALUE, symbName:\\\\\\\\\\?\\\\usb#vid_0781.*")
                .size(),
            10u);
  EXPECT_EQ(LogLinesMatching(s + "ProcessFoundDevice\\(\\): unknown prt w/ deviceID:").size(), 20u);
  EXPECT_EQ(
      LogLinesMatching(s + "ProcessFoundDevice\\(\\): unknown prt w/ deviceID:MFG:Acme;.*").size(),
      20u);
  EXPECT_EQ(LogLinesMatching(s + "ExtractFromDeviceIdString\\(\\): could not find MODEL in "
                                 "DeviceIdStr:MFG:Quenrix;CMD:QNPAP;")
                .size(),
            20u);
  EXPECT_EQ(LogLinesMatching(s + "ProcessFoundDevice\\(\\): ModelName:Model_5__Plus, "
                                 "szSerialNumber:BLANKS")
                .size(),
            20u);
  EXPECT_EQ(LogLinesMatching(s + "ProcessFoundDevice\\(\\): szPortName:usb-model_5__plus\\(blanks\\)")
                .size(),
            20u);
}

// Failures of the device walk are logged and the walk goes on.
TEST_F(DiscoveryTest, WalkFailuresAreLoggedAndPassedBy) {
  sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "A1", kLaser));
  sim::PlugIn(sim::PrinterSpec(0x1234, 0x0043, "B2", kLaser));
  SetLevel(0x01);
  Load();
  sim::FailClassDevices(1, 8);        // the all-USB walk
  sim::FailInterfaceDetail(1, 1784);  // the first printer of the printing-class walk
  EXPECT_EQ(api.NetEnumSpecificPort("USB002", Record), static_cast<uint32_t>(NET_OKAY));
  // The first record of the next all-USB walk cannot be had; the walk asks
  // for its interface with the record as it stands and goes on.
  sim::FailEnumDeviceInfo(0, 13, 1);
  EXPECT_EQ(api.NetEnumSpecificPort("USB001", Record), static_cast<uint32_t>(NET_OKAY));
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[0].bibiHandle, 1001);  // B2, met first
  EXPECT_EQ(g_records[1].bibiHandle, 1002);
  Unload();
  const std::string s = StampPattern() + " ";
  EXPECT_EQ(LogLinesMatching(s + "EnumerateQenUsbDevices\\(\\): SetupDiGetClassDevs\\(\\) failed error:8")
                .size(),
            1u);
  EXPECT_EQ(LogLinesMatching(s + "ProcessFoundDevice\\(\\): SetupDiGetInterfaceDeviceDetail fail, "
                                 "error:1784, rc=INVALID HANDLE VALUE")
                .size(),
            1u);
  EXPECT_EQ(LogLinesMatching(s + "EnumerateQenUsbDevices\\(\\): SetupDiEnumDeviceInfo failed, "
                                 "Indx:0, erorr:13")
                .size(),
            1u);
  EXPECT_EQ(LogLinesMatching(s + "EnumerateQenUsbDevices\\(\\): SetupDiEnumDeviceInterfaces "
                                 "failed, Indx:0, erorr:[0-9]+")
                .size(),
            1u);
}

// Port names that cannot be one subkey of Ports: too long for the key path,
// or holding a backslash. The printer is registered all the same.
TEST_F(DiscoveryTest, PortsKeyOnlyForNamesThatFitOneSubkey) {
  sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "A1",
                               "MFG:Quenrix;CMD:QNPAP;MODEL:" + std::string(209, 'w') + ";"));
  sim::PlugIn(sim::PrinterSpec(0x1234, 0x0043, "B2", "MFG:Quenrix;CMD:QNPAP;MODEL:Dual\\Bin;"));
  sim::PlugIn(sim::PrinterSpec(0x1234, 0x0044, "C3",
                               "MFG:Quenrix;CMD:QNPAP;MODEL:" + std::string(208, 'v') + ";"));
  Load();
  EXPECT_EQ(Enumerate(), (Handles{{"USB001", 1001}, {"USB002", 1002}, {"USB003", 1003}}));
  // "usb-" + 208 + "(c3)" is 216 characters: with the 39 of the Ports path, 255.
  EXPECT_THAT(sim::RegSubkeys(kPortsKey), ElementsAre("usb-" + std::string(208, 'v') + "(c3)"));
}

}  // namespace
}  // namespace qentest

namespace qentest {
namespace {

// An instance-form printer whose control pipe opens for discovery's probes but
// then fails when AddPrinter reads its serial number: the pipe open asks for
// discovery, which is already running on this thread and is not started
// again (else each nested run would meet the printer and fail the same way).
// The runs are counted by the opens of a healthy printer, four a run (a probe
// and a device ID read in each interface class). On a clock so fast that the
// run lasts minutes, a run still owns its record however long it takes.
TEST_F(DiscoveryTest, DiscoveryIsNotReenteredFromARegistration) {
  sim::UsbDeviceSpec spec = sim::PrinterSpec(0x1234, 0x0042, "K7Q2", kLaser);
  spec.instance = "6&2a1b3c4d&0&1";
  spec.instancePrefix = "Inst_";
  const sim::DeviceId id = sim::PlugIn(spec);
  const sim::DeviceId healthy = sim::PlugIn(sim::PrinterSpec(0x1234, 0x0050, "H1", kLaser));
  sim::FailOpensInCycle(id, sim::Pipe::Control, 3, 2);  // probe, device ID, then a failure
  Load();
  const auto healthyOpens = [healthy] {
    size_t opens = 0;
    for (const sim::DeviceOpenRecord& r : sim::DeviceOpenLog()) {
      if (r.event == sim::DeviceEvent::Open && r.device == healthy) ++opens;
    }
    return opens;
  };
  for (const double scale : {250.0, 1e7}) {
    sim::ClearDeviceOpenLog();
    sim::SetTimeScale(scale);
    EXPECT_EQ(api.NetEnumSpecific("USB009", Record), static_cast<uint32_t>(NET_FAIL));
    sim::SetTimeScale(250);
    EXPECT_EQ(healthyOpens(), 4u) << "one run at scale " << scale;
  }
  sim::ClearDeviceFaults(id);
  EXPECT_EQ(Enumerate(), (Handles{{"USB001", 1001}, {"USB002", 1002}}));
  EXPECT_STREQ(g_records.front().printerName, "usb-laser_5(k7q2)");
  EXPECT_EQ(sim::OpenDeviceHandleCount(), 0u);
}

// The host calls the export from deeper on its stack, `depth` frames of 4 KB.
__attribute__((noinline)) uint32_t EnumSpecificFromDeeper(const Exports& api, int depth) {
  volatile char pad[4096];
  pad[0] = 0;
  if (depth > 0) return EnumSpecificFromDeeper(api, depth - 1) + pad[0];
  return api.NetEnumSpecific("USB001", Record);
}

// A fault that jumps from inside a discovery run (the first wait of the
// registration) to the export's guard skips the run's end. The guard forgets
// the run, so that a later call, even from deeper on the stack, is not taken
// for one nested in it and still runs discovery.
TEST_F(DiscoveryTest, AFaultInsideDiscoveryLeavesNoRunBehind) {
  sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "AB12CD", kLaser));
  Load();
  sim::FaultInNextWait(plat::kInfinite);
  {
    const LeaksOfThisThreadIgnored dropped;  // the printer object the run was registering
    EXPECT_EQ(api.NetEnumSpecific("USB001", Record), static_cast<uint32_t>(NET_FAIL));
  }
  EXPECT_FALSE(sim::InjectedFaultPending());
  EXPECT_EQ(EnumSpecificFromDeeper(api, 16), static_cast<uint32_t>(NET_OKAY));
  ASSERT_EQ(g_records.size(), 1u);
  EXPECT_EQ(g_records[0].bibiHandle, 1001);
}

}  // namespace
}  // namespace qentest
