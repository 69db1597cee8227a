// What a host gets from the module for the habits the host guide describes:
// a host that never opens a printer, and one that asks for a printer's
// address before any enumeration. Through the tool's own loader, on a machine
// described by a machine file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "exchanges.h"
#include "machine_file.h"
#include "module_api.h"
#include "platform/clock.h"
#include "platform/sim/sim.h"
#include "report.h"

namespace {

namespace fs = std::filesystem;

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::atomic<int> g_unsolicited{0};
int32_t QEN_CALL CountUnsolicited(uint32_t, uint8_t*, uint32_t) {
  g_unsolicited.fetch_add(1);
  return 0;
}

// On a clock at real speed: the module's 20 s answer wait then never runs out
// before a slow machine's answer arrives.
class HostHabits : public ::testing::Test {
 protected:
  void SetUp() override {
    qenusb::MachineDescription machine;
    std::string error;
    ASSERT_TRUE(qenusb::ParseMachineDescription(R"({ "loggingLevel": 1,
      "devices": [ { "kind": "printer", "vid": "2F1A", "pid": "0388", "serial": "IJ1",
        "deviceId": "MFG:Quenrix;CMD:CPDNPA00;MODEL:InkJet 880;",
        "npa": { "rules": [ { "command": "E0", "replies": [ { "data": "00 03" } ] } ],
                 "unsolicited": { "everyMs": 100, "command": "F1" } } } ] })",
                                                "habits", &machine, &error))
        << error;
    std::vector<sim::DeviceId> ids;
    ASSERT_TRUE(qenusb::ApplyMachine(machine, &ids, &error)) << error;
    ASSERT_TRUE(api_.Load(QEN_MODULE_PATH, &error)) << error;
    g_unsolicited = 0;
  }
  void TearDown() override {
    if (api_.Loaded()) {
      api_.NetShutdown();
      EXPECT_TRUE(api_.Unload());
    }
    sim::Reset();
  }
  // The whole log: lines logged after NetShutdown reach the file at the unload.
  std::string LogAfterUnload() {
    api_.NetShutdown();
    EXPECT_TRUE(api_.Unload());
    std::ifstream in(sim::HostPath("C:\\Qen2kusb.log"), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Three status queries, answered, while the printer sends packets of its
  // own. `oneAtATime`: each after the read thread of the one before has ended
  // (a query sent while that thread is still ending finds it running, starts
  // none, and can go unanswered).
  void ThreeQueries(bool oneAtATime = false) {
    for (int i = 0; i < 3; ++i) {
      while (oneAtATime && sim::LiveThreadCount() > 1) plat::SleepMs(1);  // the log writer stays
      const qenusb::NpaOutcome outcome =
          qenusb::SendNpa(api_, 1001, qenusb::StatusQuery(), qenusb::NpaRequest::Query);
      ASSERT_EQ(outcome.status, NETWRITE_OKAY) << "query " << i + 1;
    }
  }

  qenusb::ModuleApi api_;
};

TEST_F(HostHabits, AHostThatNeverOpensAPrinterGetsAReadThreadPerExchangeAndNoPackets) {
  uint32_t result = NET_FAIL;
  ASSERT_EQ(qenusb::EnumeratePrinters(api_, &result).size(), 1u);
  ThreeQueries(true);
  EXPECT_EQ(Count(LogAfterUnload(), "ReadPort[hBidi:1001](), readPktSize:"), 3u);
  EXPECT_EQ(g_unsolicited.load(), 0);
}

TEST_F(HostHabits, AnOpenedPrinterKeepsOneReadThreadThatDeliversPackets) {
  uint32_t result = NET_FAIL;
  ASSERT_EQ(qenusb::EnumeratePrinters(api_, &result).size(), 1u);
  ASSERT_EQ(api_.NetOpen(1001, CountUnsolicited), NET_OKAY);
  ThreeQueries();
  // The printer sends a packet every 100 virtual ms: wait for two of them.
  while (g_unsolicited.load() < 2) plat::SleepMs(10);
  api_.NetClose(1001);
  EXPECT_EQ(Count(LogAfterUnload(), "ReadPort[hBidi:1001](), readPktSize:"), 1u);
}

// NetGetSpecificAddr runs discovery itself: before any enumeration it finds
// the printer, and NetWrite then knows the handle.
TEST_F(HostHabits, AnAddressQueryBeforeAnyEnumerationDiscoversThePrinters) {
  std::vector<uint8_t> address(QEN_ADDR_MIN_SIZE, 0);
  ASSERT_EQ(api_.NetGetSpecificAddr(1001, address.data()), NET_OKAY);
  // The port name of the host comes from an enumeration: none ran yet.
  EXPECT_STREQ(reinterpret_cast<const char*>(&address[QEN_ADDR_USB_PORTNAME_OFFSET]), "");
  ThreeQueries();
  uint32_t result = NET_FAIL;
  ASSERT_EQ(qenusb::EnumeratePrinters(api_, &result).size(), 1u);
  ASSERT_EQ(api_.NetGetSpecificAddr(1001, address.data()), NET_OKAY);
  EXPECT_STREQ(reinterpret_cast<const char*>(&address[QEN_ADDR_USB_PORTNAME_OFFSET]), "USB001");
}

}  // namespace
