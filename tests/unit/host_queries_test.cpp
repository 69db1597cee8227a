// The host's queries about a known printer: the device ID string with its
// two-call size protocol, and the port name in the host's address record.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "frame/export.h"
#include "frame/printer_registry.h"
#include "frame/usb_printer.h"
#include "platform/kernel.h"
#include "platform/sim/sim.h"

namespace {

// Enters one printer in the registry by hand, without running discovery, and queries it through
// NetGetDeviceIDString and NetGetSpecificAddr. The fixture creates the registry's mutex and
// empties the map; Register then builds the printer and inserts it under kHandle, the handle the
// exports are called with. Buffers are filled with known bytes beforehand, which shows what a call
// wrote and what it left alone.
constexpr qen::HBIDI kHandle = 1001;

// A printer entered in the registry as discovery would enter it.
class HostQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim::Reset());
    sim::SetTimeScale(100);
    qen::hmtxDevHbidiMap = plat::CreateMutexObject();
    ASSERT_NE(qen::hmtxDevHbidiMap, nullptr);
    // Discovery runs of earlier tests in this process may have registered
    // printers under the same handle.
    qen::devHbidiMap.clear();
  }
  void TearDown() override {
    // The registry was given a plain pointer while the fixture owns the printer, so the entry has
    // to go before the fixture's members are destroyed.
    qen::devHbidiMap.erase(kHandle);
    plat::CloseObject(qen::hmtxDevHbidiMap);
    qen::hmtxDevHbidiMap = nullptr;
  }
  void Register(const std::string& deviceId) {
    printer = std::make_unique<qen::UsbPrinter>(
        "\\\\?\\usb#vid_1234&pid_0001#S1#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}", deviceId, "S1",
        "Model");
    printer->hBidi = kHandle;
    ASSERT_TRUE(qen::InsertPrinter(kHandle, printer.get()));
  }
  std::unique_ptr<qen::UsbPrinter> printer;
};

const std::string kId57 = "MFG:Quenrix;CMD:QNPAP;MODEL:Laser 5;DES:abcdefghijklmnop;";

TEST_F(HostQueryTest, DeviceIdSizeProtocol) {
  // With the terminating null this makes the 58 bytes that the size checks below expect.
  ASSERT_EQ(kId57.size(), 57u);
  Register(kId57);

  uint32_t size = 0;
  EXPECT_EQ(NetGetDeviceIDString(kHandle, nullptr, &size), static_cast<uint32_t>(NET_OKAY));
  EXPECT_EQ(size, 58u);

  std::vector<char> whole(58, 'x');
  size = 58;
  EXPECT_EQ(NetGetDeviceIDString(kHandle, whole.data(), &size), static_cast<uint32_t>(NET_OKAY));
  EXPECT_EQ(std::string(whole.data()), kId57);
  EXPECT_EQ(whole[57], '\0');
  EXPECT_EQ(size, 58u);

  std::vector<char> shortBuffer(21, 'x');
  // On the way in, size is the room in the buffer. Told 20, the call writes 19 characters and the
  // null; the 21st byte is there to show an overrun. Size comes back as 58, the full need, which
  // tells the caller that the text was cut.
  size = 20;
  EXPECT_EQ(NetGetDeviceIDString(kHandle, shortBuffer.data(), &size),
            static_cast<uint32_t>(NET_OKAY));
  EXPECT_EQ(std::string(shortBuffer.data()), kId57.substr(0, 19));
  EXPECT_EQ(shortBuffer[20], 'x');  // nothing past the buffer
  EXPECT_EQ(size, 58u);

  char untouched = 'x';
  // With no room not even the null is written, yet the call succeeds and reports the size needed.
  size = 0;
  EXPECT_EQ(NetGetDeviceIDString(kHandle, &untouched, &size), static_cast<uint32_t>(NET_OKAY));
  EXPECT_EQ(untouched, 'x');
  EXPECT_EQ(size, 58u);
}

TEST_F(HostQueryTest, AnEmptyDeviceIdFails) {
  // The printer's path names no device, so the text stays empty.
  Register("");
  // The true size of the buffer, so the failure is not for lack of room. A failing call leaves
  // both size and buffer as they were.
  uint32_t size = 33;
  char buffer[33] = "before";
  EXPECT_EQ(NetGetDeviceIDString(kHandle, buffer, &size), static_cast<uint32_t>(NET_FAIL));
  EXPECT_EQ(size, 33u);
  EXPECT_STREQ(buffer, "before");
}

struct AddrCase {
  const char* name;
  std::string hostPortName;
  // Bytes the call may change: 6 for "USB003", 80 of the 100 in the long name, none for the empty
  // one. No terminating null is counted, as the byte after the name must still be 0xEE.
  size_t written;
};

class AddressTest : public HostQueryTest, public ::testing::WithParamInterface<AddrCase> {};

TEST_P(AddressTest, WritesOnlyThePortNameField) {
  Register(kId57);
  printer->SetHostPortName(GetParam().hostPortName);
  std::vector<uint8_t> record(1000, 0xEE);
  EXPECT_EQ(NetGetSpecificAddr(kHandle, record.data()), static_cast<uint32_t>(NET_OKAY));
  for (size_t i = 0; i < record.size(); ++i) {
    // Wraps to a huge value while i is below the offset, which is defined for size_t; the
    // condition below tests i first, so that value is never used as an index.
    const size_t at = i - QEN_ADDR_USB_PORTNAME_OFFSET;
    if (i >= QEN_ADDR_USB_PORTNAME_OFFSET && at < GetParam().written) {
      EXPECT_EQ(record[i], static_cast<uint8_t>(GetParam().hostPortName[at])) << i;
    } else {
      EXPECT_EQ(record[i], 0xEE) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Names, AddressTest,
                         ::testing::Values(AddrCase{"Usb003", "USB003", 6},
                                           AddrCase{"Long", std::string(100, 'p'), 80},
                                           AddrCase{"Empty", "", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostQueryTest, AnUnknownHandleLeavesTheRecordAlone) {
  Register(kId57);
  printer->SetHostPortName("USB003");
  std::vector<uint8_t> record(1000, 0xEE);
  EXPECT_EQ(NetGetSpecificAddr(kHandle + 1, record.data()), static_cast<uint32_t>(NET_FAIL));
  EXPECT_EQ(record, std::vector<uint8_t>(1000, 0xEE));
}

}  // namespace
