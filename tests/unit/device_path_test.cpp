// Path parsing of the filtered open: vendor and product numbers, instance, and
// the enumeration key names built from them; and the filtered open of devices
// whose instance is long, on the simulated machine.
#include "discovery/device_path.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "discovery/filtered_open.h"
#include "frame/log.h"
#include "frame/module_state.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_devices.h"

namespace qen {
namespace {

using Outcome = DevicePathInfo::Outcome;

// Checks ParseDevicePath and the key name builders on fixed strings, then drives myCreateFile
// against simulated USB devices whose serial numbers run up to 126 characters. In the second half
// the fixture resets the simulator and starts the log; a test plugs in a device, opens the path
// the simulator gives for it, and judges the result by two records. One is the simulator's list of
// opens; the other is the log file, which is read only after StopLog has stopped the writer.
const std::string kGuid = "{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";

// Each row expects all four fields, on refusal too: what was not read stays 0 or empty, so
// "vid_1234&pid_#" gives NoPid with vid still 0x1234. A missing marker is no refusal and leaves
// its number at 0; a marker with no hex digit after it is one. The marker is "vid" without the
// underscore, as a path that ends in "vid" is refused.
TEST(ParseDevicePath, NumbersAndInstance) {
  struct Case {
    const char* name;
    std::string path;
    Outcome outcome;
    uint16_t vid;
    uint16_t pid;
    std::string instance;
  };
  const Case cases[] = {
      {"usual form", "\\\\?\\usb#vid_1234&pid_0042#ab12cd#" + kGuid, Outcome::Ok, 0x1234, 0x0042,
       "ab12cd"},
      {"pipe path like the bare path", "\\\\?\\usb#vid_1234&pid_0042#ab12cd#" + kGuid + "\\PIPE00",
       Outcome::Ok, 0x1234, 0x0042, "ab12cd"},
      {"capital markers", "\\\\?\\USB#VID_04B8&PID_0005#L12ab#" + kGuid, Outcome::Ok, 0x04B8,
       0x0005, "L12ab"},
      {"mixed markers", "\\\\?\\usb#Vid_0a0b&Pid_c0D0#SN1#" + kGuid, Outcome::Ok, 0x0A0B, 0xC0D0,
       "SN1"},
      {"Inst_ form: empty instance", "\\\\?\\usb#vid_1234&pid_0042#Inst_0#" + kGuid, Outcome::Ok,
       0x1234, 0x0042, ""},
      {"inst_ form: empty instance", "\\\\?\\usb#vid_1234&pid_0042#inst_7#" + kGuid, Outcome::Ok,
       0x1234, 0x0042, ""},
      {"no markers: empty instance", "\\\\?\\root#vid_1234#pid_0042#x#" + kGuid, Outcome::Ok,
       0x1234, 0x0042, ""},
      {"no VID: vendor 0", "\\\\?\\usb#pid_0042&pid_0042#s1#" + kGuid, Outcome::Ok, 0, 0x0042,
       "s1"},
      {"neither number", "C:\\Qen2kusb.log", Outcome::Ok, 0, 0, ""},
      {"fewer digits", "\\\\?\\usb#vid_12&pid_3#s#" + kGuid, Outcome::Ok, 0x0012, 0x0003, "s"},
      {"at most four digits", "\\\\?\\usb#vid_123456&pid_00421#s#" + kGuid, Outcome::Ok, 0x1234,
       0x0042, "s"},
      {"white space skipped", "\\\\?\\usb#vid_ \t12ab&pid_\n0042#s#" + kGuid, Outcome::Ok, 0x12AB,
       0x0042, "s"},
      {"0x prefix not taken", "\\\\?\\usb#vid_0x12&pid_0042#s#" + kGuid, Outcome::Ok, 0x0000,
       0x0042, "s"},
      {"no VID digit", "\\\\?\\usb#vid_zz12&pid_0042#s#" + kGuid, Outcome::NoVid, 0, 0, ""},
      {"sign reads no digit", "\\\\?\\usb#vid_+123&pid_0042#s#" + kGuid, Outcome::NoVid, 0, 0,
       ""},
      {"VID at the end", "\\\\?\\usb#vid", Outcome::NoVid, 0, 0, ""},
      {"no PID digit", "\\\\?\\usb#vid_1234&pid_#s#" + kGuid, Outcome::NoPid, 0x1234, 0, ""},
      {"VID refused before PID", "\\\\?\\usb#vid_&pid_#s#" + kGuid, Outcome::NoVid, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DevicePathInfo info = ParseDevicePath(c.path);
    EXPECT_EQ(info.outcome, c.outcome);
    EXPECT_EQ(info.vid, c.vid);
    EXPECT_EQ(info.pid, c.pid);
    EXPECT_EQ(info.instance, c.instance);
  }
}

// Only the first 260 characters are searched for the numbers; a number must
// start inside them.
TEST(ParseDevicePath, NumbersOnlyFromFirst260Characters) {
  struct Case {
    const char* name;
    size_t vidAt;  // where "vid_" starts
    Outcome outcome;
    uint16_t vid;
  };
  // The digits start at vidAt + 4. From 255 the first digit stands at index 259, the last one
  // searched, so 0x1234 is read as 0x0001. From 256 the marker fills 256 to 259 and is left
  // without a digit, which is a refusal.
  const Case cases[] = {
      {"number inside", 200, Outcome::Ok, 0x1234},
      {"number cut at 260", 255, Outcome::Ok, 0x0001},  // digits at 259 only
      {"number starts at 260", 256, Outcome::NoVid, 0},
      {"marker cut at 260", 258, Outcome::Ok, 0},  // "VI" only: no VID
      {"marker beyond 260", 270, Outcome::Ok, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tail makes the path longer than 260 in every row, at least 200 + 8 + 100 = 308
    // characters, so the limit and not the end of the string cuts the search. 'y' is no hex digit
    // and cannot lengthen the number.
    const std::string path = std::string(c.vidAt, 'x') + "vid_1234" + std::string(100, 'y');
    const DevicePathInfo info = ParseDevicePath(path);
    EXPECT_EQ(info.outcome, c.outcome);
    EXPECT_EQ(info.vid, c.vid);
  }
}

// The instance is taken whole, whatever its length.
TEST(ParseDevicePath, InstanceTakenWhole) {
  const std::string head = "\\\\?\\usb#vid_1234&pid_0042#";
  struct Case {
    const char* name;
    std::string path;
    size_t instanceLength;
  };
  // The head has 26 characters, so the row of 300 also runs past 260. In the last row 16 + 230 +
  // 10 = 256 characters come before the instance: the pid digits end at index 254, still inside
  // the searched part, but only 4 of the 40 instance characters are.
  const Case cases[] = {
      {"63 characters", head + std::string(63, 'S') + "#" + kGuid, 63},
      {"64 characters", head + std::string(64, 'S') + "#" + kGuid, 64},
      {"126 characters, the longest serial number", head + std::string(126, 'S') + "#" + kGuid,
       126},
      {"300 characters", head + std::string(300, 'S') + "#" + kGuid, 300},
      // The instance lies partly beyond the 260th character.
      {"beyond 260",
       "\\\\?\\usb#vid_1234" + std::string(230, 'p') + "&pid_0042#" + std::string(40, 'S') +
           "#" + kGuid,
       40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DevicePathInfo info = ParseDevicePath(c.path);
    EXPECT_EQ(info.outcome, Outcome::Ok);
    EXPECT_EQ(info.vid, 0x1234);
    EXPECT_EQ(info.pid, 0x0042);
    EXPECT_EQ(info.instance, std::string(c.instanceLength, 'S'));
  }
}

// The lines the filtered open logs verbatim for a refused path.
TEST(ParseDevicePath, RefusalMessages) {
  EXPECT_STREQ(RefusalMessage(ParseDevicePath("\\\\?\\usb#vid_&pid_0042#s#").outcome),
               "Cannot get VID\n");
  EXPECT_STREQ(RefusalMessage(ParseDevicePath("\\\\?\\usb#vid_1234&pid_x#s#").outcome),
               "Cannot get PID\n");
  // An accepted path gives a null pointer, not an empty string, so the result must be tested
  // before it is printed.
  EXPECT_EQ(RefusalMessage(ParseDevicePath("\\\\?\\usb#vid_1234&pid_0042#s#").outcome),
            nullptr);
}

// Both numbers are padded to four digits and put in capitals, 0x04b8 as 04B8 and 0 as 0000. The
// instance keeps its case: ab12cd stays in small letters in the control key.
TEST(DeviceKeyNames, FourCapitalHexDigits) {
  EXPECT_EQ(DeviceKeyName(0x04b8, 0x0005),
            "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_04B8&Pid_0005");
  EXPECT_EQ(DeviceKeyName(0xFFFF, 0), "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_FFFF&Pid_0000");
  EXPECT_EQ(InstanceControlKeyName(0x1234, 0x00ab, "ab12cd"),
            "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_1234&Pid_00AB\\ab12cd\\Control");
}

// --- Long instances through the filtered open ---------------------------------

constexpr uint32_t kReadWrite = plat::kGenericRead | plat::kGenericWrite;

// A serial number of `length` characters that differ along its whole length,
// so that a cut one names no key of the device.
std::string LongSerial(size_t length) {
  // Adds SN0, SN1, SN2 and so on until the length is reached, then cuts the surplus. For 64, SN0
  // to SN9 give 30 characters and SN10 to SN18 another 36, and the 66 are cut back to 64. A
  // shorter serial is thus the beginning of a longer one.
  std::string serial;
  for (size_t i = 0; serial.size() < length; ++i) serial += "SN" + std::to_string(i);
  serial.resize(length);
  return serial;
}

class LongInstanceOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim::Reset());
    sim::SetTimeScale(100);
    g_dllProcessDetach.store(0);
    // The tests also check that certain lines are absent from the log; with logging off those
    // checks would pass for nothing.
    log::g_levelMask.store(log::kTrace);
    ASSERT_TRUE(log::Start());
  }
  void TearDown() override {
    // Does nothing when the test has already stopped the log; it is needed when a failed assertion
    // ended the test early. The count after it catches device handles that were left open.
    StopLog();
    EXPECT_EQ(sim::OpenDeviceHandleCount(), 0u);
  }

  static plat::Handle Open(const std::string& path) {
    return myCreateFile(path.c_str(), kReadWrite, 3, nullptr, plat::kOpenExisting, 0, nullptr);
  }

  // Counts only opens of this device that succeeded; other events and failed attempts in the
  // simulator's log are passed over.
  static size_t OpensOf(sim::DeviceId id) {
    size_t n = 0;
    for (const auto& r : sim::DeviceOpenLog()) {
      if (r.device == id && r.event == sim::DeviceEvent::Open && r.opened) ++n;
    }
    return n;
  }

  // Returns the log text once and an empty string on later calls, so a test must keep the first
  // result. The writer is stopped and flushed before the file is read, otherwise the last lines
  // could be missing.
  std::string StopLog() {
    if (stopped_) return "";
    stopped_ = true;
    log::StopWriterAndFlush();
    log::g_levelMask.store(0);
    std::ifstream in(sim::HostPath("C:\\Qen2kusb.log"), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  bool stopped_ = false;
};

// A printer whose serial number is longer than 63 characters opens, its pipes
// too: the registry is asked about the whole instance.
TEST_F(LongInstanceOpen, APrinterWithALongSerialNumberOpens) {
  // The devices stay plugged in together and their serials begin alike; a product number of their
  // own, 0x0100 to 0x0102, keeps their enumeration keys apart.
  uint16_t pid = 0x0100;
  for (size_t length : {64u, 100u, 126u}) {
    SCOPED_TRACE(length);
    const std::string serial = LongSerial(length);
    const sim::DeviceId id = sim::PlugIn(
        sim::PrinterSpec(0x1234, pid++, serial, "MFG:Quenrix;CMD:QNPAP;MODEL:Laser 5;"));
    const std::string path = sim::InterfacePath(id, sim::kPrintingClass);
    // If the simulator's path did not carry the whole serial, the opens below would say nothing
    // about long instances.
    ASSERT_NE(path.find("#" + serial + "#"), std::string::npos) << path;
    for (const std::string& p : {path, path + "\\PIPE00", path + "\\PIPE01"}) {
      const plat::Handle h = Open(p);
      ASSERT_NE(h, plat::kInvalidHandle) << p;
      plat::CloseObject(h);
    }
    // One open each for the bare path, PIPE00 and PIPE01: the filter itself must not open the
    // device an extra time.
    EXPECT_EQ(OpensOf(id), 3u);
  }
  const std::string log = StopLog();
  EXPECT_EQ(log.find("don't open it"), std::string::npos) << log;
}

// Storage devices and fax modems of long instances are still refused, each
// for what it is.
TEST_F(LongInstanceOpen, StorageAndFaxModemOfLongInstancesAreRefused) {
  struct Case {
    const char* name;
    sim::UsbDeviceSpec spec;
    const char* line;
  };
  const Case cases[] = {
      {"storage, 100 characters", sim::StorageSpec(0x0781, 0x5567, LongSerial(100)),
       "myCreateFile(): this is a USBSTOR device, don't open it\n"},
      {"storage, 126 characters", sim::StorageSpec(0x0781, 0x5568, LongSerial(126)),
       "myCreateFile(): this is a USBSTOR device, don't open it\n"},
      {"fax modem, 100 characters",
       sim::FaxModemSpec(0x0572, 0x1300, LongSerial(100), sim::FaxMarker::LowerFilters),
       "This is a USB Fax Modem, so skip it completely\n"},
  };
  // Filled in the order of the cases, so that ids[i] belongs to cases[i] in the second loop. Two
  // loops are needed because the log can be fetched only once, after all the opens.
  std::vector<sim::DeviceId> ids;
  for (const Case& c : cases) {
    ids.push_back(sim::PlugIn(c.spec));
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Open(sim::InterfacePath(ids.back(), sim::kUsbDevicesClass)), plat::kInvalidHandle);
  }
  const std::string log = StopLog();
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(OpensOf(ids[i]), 0u);
    // The ": " in front ends the time stamp of a log line, so the text must stand at the start of
    // its message, and the newline in it fixes the end.
    EXPECT_NE(log.find(std::string(": ") + cases[i].line), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("Calling CreateFile() to open the file"), std::string::npos) << log;
}

}  // namespace
}  // namespace qen
