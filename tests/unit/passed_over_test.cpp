// The host tool's reading of the module's log: one reason for each device
// that discovery passed over, none for the printers it registered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qenusb/passed_over.h"

namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// Feeds one hand-written module log to PassedOverDevices and checks what comes back for each
// device path found in it. Four devices are opened in the log; the one that reaches a port name
// yields no entry, and the other three yield one reason each, in the order the log first names
// them.
TEST(PassedOver, OneReasonPerDeviceAcrossBothInterfaceClasses) {
  // Product 0050 fails under both interface classes, once in lower and once in upper case, yet
  // must count as one device.
  const std::string log =
      "18:00:00: myCreateFile(\\\\?\\usb#vid_0781&pid_5567#4C53#{a5dcbf10-6530-11d2-901f-00c04fb951ed})\n"
      "\n"
      "18:00:00: myCreateFile(): this is a USBSTOR device, don't open it\n"
      "18:00:00: 18:00:00.1 ProcessFoundDevice(): myCreateFile() failed error:2, rc=INVALID HANDLE "
      "VALUE, symbName:\\\\?\\usb#vid_0781&pid_5567#4C53#{a5dcbf10-6530-11d2-901f-00c04fb951ed}\n"
      "18:00:00: myCreateFile(\\\\?\\usb#vid_1234&pid_0042#AB#{a5dcbf10-6530-11d2-901f-00c04fb951ed})\n"
      "18:00:00: 18:00:00.2 ProcessFoundDevice(): szPortName:usb-laser_5(ab)\n"
      "18:00:00: myCreateFile(\\\\?\\usb#vid_1234&pid_0050#NOID#{a5dcbf10-6530-11d2-901f-00c04fb951ed})\n"
      "18:00:00: 18:00:00.3 ProcessFoundDevice(): unknown prt w/ deviceID:\n"
      "18:00:00: myCreateFile(\\\\?\\USB#VID_1234&PID_0050#NOID#{28d78fad-5a12-11d1-ae5b-0000f803a8c2})\n"
      "18:00:00: 18:00:00.4 ProcessFoundDevice(): unknown prt w/ deviceID:\n"
      "18:00:00: myCreateFile(\\\\?\\usb#vid_1234&pid_0052#NM#{28d78fad-5a12-11d1-ae5b-0000f803a8c2})\n"
      "18:00:00: 18:00:00.5 ExtractFromDeviceIdString(): could not find MODEL in "
      "DeviceIdStr:MFG:Quenrix;CMD:QNPAP;\n";
  // ElementsAre fixes number and order, so a second entry for 0050 or one for the registered 0042
  // fails here.
  EXPECT_THAT(
      qenusb::PassedOverDevices(log),
      ElementsAre(
          Field(&qenusb::PassedOver::reason,
                "a storage device (USBSTOR): the filtered open keeps away from it"),
          Field(&qenusb::PassedOver::reason, "gave no device ID"),
          Field(&qenusb::PassedOver::reason,
                "its device ID names no model: MFG:Quenrix;CMD:QNPAP;")));
  EXPECT_EQ(qenusb::PassedOverDevices(log)[1].device, "usb#vid_1234&pid_0050#noid");
}

}  // namespace
