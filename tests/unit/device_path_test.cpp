// Path parsing of the filtered open: vendor and product numbers, instance, and
// the enumeration key names built from them.
#include "discovery/device_path.h"

#include <gtest/gtest.h>

#include <string>

namespace qen {
namespace {

using Outcome = DevicePathInfo::Outcome;

const std::string kGuid = "{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";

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
  const Case cases[] = {
      {"number inside", 200, Outcome::Ok, 0x1234},
      {"number cut at 260", 255, Outcome::Ok, 0x0001},  // digits at 259 only
      {"number starts at 260", 256, Outcome::NoVid, 0},
      {"marker cut at 260", 258, Outcome::Ok, 0},  // "VI" only: no VID
      {"marker beyond 260", 270, Outcome::Ok, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string(c.vidAt, 'x') + "vid_1234" + std::string(100, 'y');
    const DevicePathInfo info = ParseDevicePath(path);
    EXPECT_EQ(info.outcome, c.outcome);
    EXPECT_EQ(info.vid, c.vid);
  }
}

TEST(ParseDevicePath, InstanceFromWholePathAtMost63) {
  const std::string head = "\\\\?\\usb#vid_1234&pid_0042#";
  struct Case {
    const char* name;
    std::string path;
    Outcome outcome;
    size_t instanceLength;
  };
  const Case cases[] = {
      {"63 characters", head + std::string(63, 'S') + "#" + kGuid, Outcome::Ok, 63},
      {"64 characters refused", head + std::string(64, 'S') + "#" + kGuid,
       Outcome::InstanceTooLong, 0},
      // The instance lies partly beyond the 260th character: taken whole.
      {"beyond 260",
       "\\\\?\\usb#vid_1234" + std::string(230, 'p') + "&pid_0042#" + std::string(40, 'S') +
           "#" + kGuid,
       Outcome::Ok, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DevicePathInfo info = ParseDevicePath(c.path);
    EXPECT_EQ(info.outcome, c.outcome);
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
  EXPECT_EQ(RefusalMessage(ParseDevicePath("\\\\?\\usb#vid_1234&pid_0042#s#").outcome),
            nullptr);
  EXPECT_NE(RefusalMessage(DevicePathInfo::Outcome::InstanceTooLong), nullptr);
}

TEST(DeviceKeyNames, FourCapitalHexDigits) {
  EXPECT_EQ(DeviceKeyName(0x04b8, 0x0005),
            "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_04B8&Pid_0005");
  EXPECT_EQ(DeviceKeyName(0xFFFF, 0), "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_FFFF&Pid_0000");
  EXPECT_EQ(InstanceControlKeyName(0x1234, 0x00ab, "ab12cd"),
            "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_1234&Pid_00AB\\ab12cd\\Control");
}

}  // namespace
}  // namespace qen
