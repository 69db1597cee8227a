// Registering printers: found again under another symbolic name, a handle
// reused from RegPortNameMap, and what a registration leaves in the maps.
#include <gtest/gtest.h>

#include <memory>

#include "discovery/add_printer.h"
#include "frame/printer_registry.h"
#include "frame/usb_printer.h"
#include "platform/sim/sim.h"

namespace {

constexpr char kId[] = "MFG:Quenrix;CMD:QNPAP;MODEL:Laser 5;";

class AddPrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim::Reset());
    // Registrations of earlier tests in this process stay in the maps.
    qen::FreePrinterSnapshots();
    qen::FreePortRecords(qen::devPortNameMap);
    qen::FreePortRecords(qen::RegPortNameMap);
  }
  static std::unique_ptr<qen::UsbPrinter> Printer(const std::string& symbName,
                                                  const std::string& serial) {
    return std::make_unique<qen::UsbPrinter>(symbName, kId, serial, "Laser_5");
  }
};

TEST_F(AddPrinterTest, APrinterFoundAgainTakesTheNewSymbolicName) {
  qen::AddPrinter(Printer("\\\\?\\usb#vid_1234&pid_0042#Inst_1#{x}", "K7Q2"));
  qen::HBIDI handle = 0;
  ASSERT_TRUE(qen::FindPortHandle(qen::devPortNameMap, "usb-laser_5(k7q2)", &handle));
  qen::UsbPrinter* known = qen::validateBidiHandle(handle);
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(known->hBidi, handle);

  // The first path names no device that opens: the printer was plugged in
  // again elsewhere, and every later open, the channel's included, takes the
  // new path.
  qen::AddPrinter(Printer("\\\\?\\usb#vid_1234&pid_0042#Inst_2#{x}", "K7Q2"));
  EXPECT_EQ(known->GetSymbName(), "\\\\?\\usb#vid_1234&pid_0042#Inst_2#{x}");
  EXPECT_EQ(known->ioFactory.DeviceName(), "\\\\?\\usb#vid_1234&pid_0042#Inst_2#{x}");
  EXPECT_EQ(qen::PrintersInKeyOrder().size(), 1u);
  EXPECT_EQ(qen::PortNames(qen::devPortNameMap).size(), 1u);
  EXPECT_EQ(qen::PortNames(qen::RegPortNameMap).size(), 1u);
  EXPECT_EQ(sim::RegSubkeys(qen::kPortsKey).size(), 1u);
}

TEST_F(AddPrinterTest, AHandleRecordedForThePortIsReused) {
  ASSERT_TRUE(qen::InsertPortRecord(qen::RegPortNameMap, "usb-laser_5(r1)", 4321));
  qen::AddPrinter(Printer("\\\\?\\usb#vid_1234&pid_0042#R1#{x}", "R1"));
  qen::HBIDI handle = 0;
  ASSERT_TRUE(qen::FindPortHandle(qen::devPortNameMap, "usb-laser_5(r1)", &handle));
  EXPECT_EQ(handle, 4321);
  ASSERT_NE(qen::validateBidiHandle(4321), nullptr);
  EXPECT_FALSE(sim::KeyExists(std::string(qen::kPortsKey) + "\\usb-laser_5(r1)"));

  // A new port never gets a handle that RegPortNameMap records.
  qen::AddPrinter(Printer("\\\\?\\usb#vid_1234&pid_0042#R2#{x}", "R2"));
  ASSERT_TRUE(qen::FindPortHandle(qen::devPortNameMap, "usb-laser_5(r2)", &handle));
  EXPECT_NE(handle, 4321);
  EXPECT_NE(handle, 0);
}

}  // namespace
