// Loading, talking to printers and unloading, again and again: after each
// unload no thread of the module runs and the process holds exactly the
// handles it held before the first load.
#include <atomic>
#include <thread>

#include "module_fixture.h"
#include "platform/clock.h"
#include "platform/sim/sim_devices.h"
#include "platform/sim/sim_npa.h"

namespace qentest {
namespace {

constexpr char kLaser[] = "MFG:Quenrix;CMD:QNPAP,PCL;MODEL:Laser 5;";
constexpr int kPrinters = 4;
constexpr int kRounds = 12;

std::atomic<int> g_callbacks{0};
std::vector<uint16_t> g_handles;

int32_t QEN_CALL RecordHandle(QEN_PRINTER* printer) {
  g_handles.push_back(printer->bibiHandle);
  return 0;
}

int32_t QEN_CALL CountPacket(uint32_t, uint8_t*, uint32_t) {
  g_callbacks.fetch_add(1);
  return 0;
}

class UnloadTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    for (int i = 0; i < kPrinters; ++i) {
      const sim::DeviceId id =
          sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "SN" + std::to_string(i), kLaser));
      ASSERT_TRUE(sim::AttachNpaPrinter(id));
      sim::SetNpaDefaultRule(id, sim::NpaAnswer({0x01, 0x02, 0x03}));
      devices_.push_back(id);
    }
  }
  void TearDown() override {
    ModuleTest::TearDown();
    for (sim::DeviceId id : devices_) sim::DetachNpaPrinter(id);
  }

  // One load's work: enumerate, query every printer (each query starts its
  // printer's read thread), two of them opened with a callback that receives
  // an unsolicited packet, so their read threads run on until the unload.
  void TalkToEveryPrinter() {
    g_handles.clear();
    ASSERT_EQ(api.NetEnumerate(RecordHandle), static_cast<uint32_t>(NET_OKAY));
    ASSERT_EQ(g_handles.size(), static_cast<size_t>(kPrinters));
    for (size_t i = 0; i < g_handles.size(); ++i) {
      // Opened first, so the read thread the query starts keeps running.
      if (i < 2) {
        EXPECT_EQ(api.NetOpen(g_handles[i], CountPacket), static_cast<uint32_t>(NET_OKAY));
      }
      std::vector<uint8_t> query = sim::NpaPacket(0x00, 0x31, {0x01});
      std::vector<uint8_t> answer(64);
      uint16_t length = static_cast<uint16_t>(answer.size());
      uint16_t status = NPA_QUERY;
      EXPECT_EQ(api.NetWrite(g_handles[i], query.data(), static_cast<uint32_t>(query.size()),
                             answer.data(), &length, 0, &status),
                query.size())
          << "the bytes written";
      EXPECT_EQ(status, NETWRITE_OKAY);
      EXPECT_EQ(length, 8u) << "the printer's whole answer";
      if (i < 2) {
        sim::NpaReply unsolicited;
        unsolicited.data = {0x07};
        EXPECT_TRUE(sim::NpaSendUnsolicited(devices_[i], 0xF3, unsolicited));
      }
    }
  }

  // Every other round the host calls NetShutdown itself; in the others process
  // detach stops the read threads, under the loader lock, so that they cannot
  // end by themselves there. The simulated loader ends the process if a
  // thread started in the module has not ended when the module is unmapped.
  void LoadTalkAndUnloadRepeatedly() {
    const size_t handlesBefore = sim::OpenHandleCount();
    for (int round = 0; round < kRounds; ++round) {
      g_callbacks.store(0);
      Load();
      TalkToEveryPrinter();
      for (int i = 0; i < 3000 && g_callbacks.load() < 2; ++i) plat::SleepMs(10);
      EXPECT_EQ(g_callbacks.load(), 2) << "round " << round;
      if (round % 2 == 0) api.NetShutdown();
      Unload();
      EXPECT_EQ(sim::LiveThreadCount(), 0u) << "round " << round;
      EXPECT_EQ(sim::OpenHandleCount(), handlesBefore) << "round " << round;
      EXPECT_EQ(sim::OpenDeviceHandleCount(), 0u) << "round " << round;
    }
  }

  std::vector<sim::DeviceId> devices_;
};

TEST_F(UnloadTest, RepeatedLoadsLeaveNoHandleAndNoThreadBehind) { LoadTalkAndUnloadRepeatedly(); }

// The same with the log on: its writer is a thread of the module too, and
// every line reaches the file before the unload returns.
TEST_F(UnloadTest, RepeatedLoadsWithTheLogOnLeaveNoThreadBehind) {
  SetLevel(0x11);
  LoadTalkAndUnloadRepeatedly();
  const std::string log = LogText();
  EXPECT_NE(log.find("ReadPort[hBidi:1001]()"), std::string::npos);
  EXPECT_NE(log.find(" DLL_PROCESS_DETACH returning TRUE  \n"), std::string::npos);
}

// A host thread waits for the answer of a printer (none answers now) while
// the host shuts the module down: the query gives up at once, every read
// thread ends, and the unload leaves nothing behind.
TEST_F(UnloadTest, AShutdownReleasesAWaitingQueryBeforeTheUnload) {
  const size_t handlesBefore = sim::OpenHandleCount();
  for (sim::DeviceId id : devices_) sim::SetNpaDefaultRule(id, sim::NpaSilent());
  Load();
  g_handles.clear();
  ASSERT_EQ(api.NetEnumerate(RecordHandle), static_cast<uint32_t>(NET_OKAY));
  ASSERT_EQ(g_handles.size(), static_cast<size_t>(kPrinters));
  const uint16_t silent = g_handles[0];
  std::atomic<bool> returned{false};
  uint32_t spent = 0;
  std::thread host([&] {
    std::vector<uint8_t> query = sim::NpaPacket(0x00, 0x31, {0x01});
    std::vector<uint8_t> answer(64);
    uint16_t length = static_cast<uint16_t>(answer.size());
    uint16_t status = NPA_QUERY;
    const uint32_t start = plat::TickCount();
    api.NetWrite(silent, query.data(), static_cast<uint32_t>(query.size()), answer.data(),
                 &length, 0, &status);
    spent = plat::TickCount() - start;
    returned.store(true);
  });
  // Well into the query's first wait slice.
  for (int i = 0; i < 3000 && sim::LiveThreadCount() == 0; ++i) plat::SleepMs(10);
  plat::SleepMs(1000);
  EXPECT_FALSE(returned.load());
  api.NetShutdown();
  host.join();
  EXPECT_LT(spent, 8000u) << "the query should give up at the shutdown, not after 15 s";
  Unload();
  EXPECT_EQ(sim::LiveThreadCount(), 0u);
  EXPECT_EQ(sim::OpenHandleCount(), handlesBefore);
}

}  // namespace
}  // namespace qentest
