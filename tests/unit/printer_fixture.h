// A fixture for the module's exchanges with simulated printers: printers
// entered in the registry as discovery would enter them, a virtual NPA
// printer behind their pipes, the log captured, and after every test every
// read thread ended and no handle left open.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "discovery/printer_store.h"
#include "frame/log.h"
#include "frame/module_state.h"
#include "frame/module_threads.h"
#include "frame/printer_registry.h"
#include "frame/shutdown.h"
#include "frame/usb_printer.h"
#include "log_capture.h"
#include "npa/packet.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_devices.h"
#include "platform/sim/sim_npa.h"

namespace talktest {

using Bytes = std::vector<uint8_t>;

// Without QNPAP or CPDNPA00: an unanswered query is retried in NPA mode.
constexpr char kGenericId[] = "MFG:Quenrix;CMD:PCL;MODEL:Jet 3;";
constexpr char kQnpapId[] = "MFG:Quenrix;CMD:QNPAP,PCL;MODEL:Laser 5;";

// A packet: 0xA5, the length of what follows, flags, command byte, data.
inline Bytes Packet(uint8_t flags, uint8_t cmd, const Bytes& data = {}) {
  const size_t length = 2 + data.size();
  Bytes p(5 + data.size());
  p[0] = 0xA5;
  p[1] = static_cast<uint8_t>(length >> 8);
  p[2] = static_cast<uint8_t>(length & 0xFF);
  p[3] = flags;
  p[4] = cmd;
  for (size_t i = 0; i < data.size(); ++i) p[5 + i] = data[i];
  return p;
}

inline const Bytes kLoopBack(qen::LOOP_BACK_NPA_CMD,
                             qen::LOOP_BACK_NPA_CMD + qen::kLoopBackNpaCmdLength);
inline const Bytes kStartNpaMode(qen::START_NPA_MODE,
                                 qen::START_NPA_MODE + qen::kStartNpaModeLength);

class PrinterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim::Reset());
    sim::SetTimeScale(50);
    qen::g_dllProcessDetach.store(0);
    qen::g_netShutdownCalled.store(0);
    ForgetEveryPrinter();  // what earlier tests' discovery runs left
    qen::ForgetEndedModuleThreads();  // and the threads they started
    handlesBefore_ = sim::OpenHandleCount();
    qen::hmtxDevHbidiMap = plat::CreateMutexObject();
    qen::hmtxDevPortNameMap = plat::CreateMutexObject();
    ASSERT_NE(qen::hmtxDevHbidiMap, nullptr);
    ASSERT_NE(qen::hmtxDevPortNameMap, nullptr);
  }

  void TearDown() override {
    qen::NetShutdownBody();  // ends every read thread that is still running
    StopLog();
    // A thread that has given its handle up runs on for its last few steps.
    EXPECT_TRUE(WaitUntil([] { return sim::LiveThreadCount() == 0; }, 5000))
        << "a thread was left running";
    // The handles the module keeps for its threads until they are seen ended.
    EXPECT_EQ(qen::ForgetEndedModuleThreads(), 0u);
    printers_.clear();
    // A failed pipe open runs discovery, which may have registered printers
    // of its own.
    ForgetEveryPrinter();
    plat::CloseAndForget(qen::hmtxDevHbidiMap);
    plat::CloseAndForget(qen::hmtxDevPortNameMap);
    EXPECT_EQ(sim::OpenDeviceHandleCount(), 0u) << "a device handle was left open";
    EXPECT_EQ(sim::OpenHandleCount(), handlesBefore_) << "a handle was left open";
  }

  // Empties the registry and frees the printers discovery kept, as process
  // detach does.
  static void ForgetEveryPrinter() {
    qen::FreePrinterSnapshots();
    qen::FreePortRecords(qen::devPortNameMap);
    qen::FreePortRecords(qen::RegPortNameMap);
    qen::FreeKeptPrinters();
  }

  // A simulated printer entered in the registry, with a virtual NPA printer
  // behind it that echoes the loop-back packet and answers nothing else until
  // a test gives it rules; opened by the host unless told otherwise.
  qen::UsbPrinter& AddPrinter(const std::string& deviceId = kGenericId, bool open = true,
                              sim::UsbDeviceSpec spec = {}, sim::NpaPrinterConfig npa = {}) {
    const qen::HBIDI handle = static_cast<qen::HBIDI>(1001 + printers_.size());
    const std::string serial = "SN" + std::to_string(handle);
    if (spec.vid == 0) spec = sim::PrinterSpec(0x1234, handle, serial, deviceId);
    const sim::DeviceId id = sim::PlugIn(spec);
    devices_.push_back(id);
    EXPECT_TRUE(sim::AttachNpaPrinter(id, npa));
    printers_.push_back(std::make_unique<qen::UsbPrinter>(
        sim::InterfacePath(id, sim::kPrintingClass), deviceId, serial, "Model"));
    qen::UsbPrinter& printer = *printers_.back();
    printer.hBidi = handle;
    EXPECT_TRUE(qen::InsertPrinter(handle, &printer));
    if (open) printer.ioFactory.released.store(0);
    return printer;
  }
  sim::DeviceId Device(size_t i = 0) const { return devices_.at(i); }

  void StartLog(uint32_t mask = 0x01) { ASSERT_TRUE(log_.Start(mask)); }
  // Stops the log and returns its text.
  std::string StopLog() { return log_.Stop(); }

  static size_t Count(const std::string& text, const std::string& part) {
    return testlog::Count(text, part);
  }

  // Polls on the simulated clock; false when the condition did not come true
  // within the virtual time given.
  static bool WaitUntil(const std::function<bool()>& condition, uint32_t virtualMs = 30000) {
    const uint32_t start = plat::TickCount();
    while (!condition()) {
      if (plat::TickCount() - start > virtualMs) return false;
      plat::SleepMs(10);
    }
    return true;
  }

  static size_t QueueSize(qen::IoFactory& io) {
    plat::WaitForObject(io.hmtxResponseDeque, plat::kInfinite);
    const size_t n = io.responseQueue.size();
    plat::ReleaseMutexObject(io.hmtxResponseDeque);
    return n;
  }

  std::vector<std::unique_ptr<qen::UsbPrinter>> printers_;
  std::vector<sim::DeviceId> devices_;
  size_t handlesBefore_ = 0;
  testlog::Capture log_;
};

}  // namespace talktest
