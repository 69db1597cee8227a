#include "discovery/usb_enumerator.h"

#include <atomic>
#include <memory>

#include "discovery/found_device.h"
#include "frame/log.h"
#include "platform/kernel.h"

namespace qen {
namespace {

constexpr uint32_t kNoMoreItems = 259;
// A device list that fails at every index (it went away under the walk) is
// given up after this many failures in a row.
constexpr uint32_t kMaxFailuresInARow = 256;

std::atomic<uint32_t> g_runs{0};

// The threads running discovery now, one slot each. Only the thread itself
// claims and frees its slot. With every slot taken a run goes on untracked.
class RunningThreads {
 public:
  static constexpr int kSlots = 64;

  // Claims a slot for the calling thread; false when it holds one already.
  bool Enter(int* slot) {
    const uint32_t self = plat::CurrentThreadId();
    for (int i = 0; i < kSlots; ++i) {
      if (threads_[i].load() == self) return false;
    }
    *slot = -1;
    for (int i = 0; i < kSlots; ++i) {
      uint32_t expected = 0;
      if (threads_[i].compare_exchange_strong(expected, self)) {
        *slot = i;
        break;
      }
    }
    return true;
  }
  void Leave(int slot) {
    if (slot >= 0) threads_[slot].store(0);
  }

 private:
  std::atomic<uint32_t> threads_[kSlots] = {};
};

RunningThreads g_running;

}  // namespace

int32_t EnumerateQenUsbDevices(const plat::Guid& interfaceClass) {
  plat::DeviceInfoSet set =
      plat::GetClassDevices(interfaceClass, plat::kDigcfPresent | plat::kDigcfDeviceInterface);
  if (set == nullptr) {
    log::LogSingleLinef("EnumerateQenUsbDevices(): SetupDiGetClassDevs() failed error:%d",
                        static_cast<int>(plat::LastError()));
    return -1;
  }

  plat::DeviceInfo info{};
  info.size = plat::kDeviceInfoRecordSize;
  uint32_t failuresInARow = 0;
  for (uint32_t index = 0; failuresInARow < kMaxFailuresInARow; ++index) {
    if (!plat::EnumDeviceInfo(set, index, &info)) {
      const uint32_t error = plat::LastError();
      if (error == kNoMoreItems) break;
      ++failuresInARow;
      log::LogSingleLinef("EnumerateQenUsbDevices(): SetupDiEnumDeviceInfo failed, Indx:%d, erorr:%d",
                          static_cast<int>(index), static_cast<int>(error));
      // Goes on with the record as it stands.
    } else {
      failuresInARow = 0;
    }
    plat::DeviceInterface iface{};
    iface.size = plat::kDeviceInterfaceRecordSize;
    if (!plat::EnumDeviceInterface(set, &info, interfaceClass, 0, &iface)) {
      log::LogSingleLinef(
          "EnumerateQenUsbDevices(): SetupDiEnumDeviceInterfaces failed, Indx:%d, erorr:%d",
          static_cast<int>(index), static_cast<int>(plat::LastError()));
      continue;
    }
    ProcessFoundDevice(set, &iface);
  }
  plat::DestroyDeviceInfoSet(set);
  return 0;
}

void UsbEnumerator::Run() {
  EnumerateQenUsbDevices(plat::kGuidUsbDevices);
  EnumerateQenUsbDevices(plat::kGuidUsbPrinting);
}

uint32_t GlobalEnumerationRuns() { return g_runs.load(); }

void RunGlobalEnumeration() {
  int slot = -1;
  if (!g_running.Enter(&slot)) return;
  struct LeaveAtEnd {
    int slot;
    ~LeaveAtEnd() { g_running.Leave(slot); }
  } leave{slot};
  g_runs.fetch_add(1);
  auto enumerator = std::make_unique<UsbEnumerator>();
  enumerator->Run();
}

}  // namespace qen
