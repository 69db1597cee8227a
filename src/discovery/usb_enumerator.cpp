#include "discovery/usb_enumerator.h"

#include <atomic>
#include <memory>

#include "discovery/found_device.h"
#include "frame/log.h"
#include "platform/clock.h"
#include "platform/kernel.h"

namespace qen {
namespace {

constexpr uint32_t kNoMoreItems = 259;
// A device list that fails at every index (it went away under the walk) is
// given up after this many failures in a row.
constexpr uint32_t kMaxFailuresInARow = 256;

std::atomic<uint32_t> g_runs{0};

// The threads running discovery now, one slot each, with the stack address
// and the tick count of the run's outermost frame. Only the thread itself
// claims and frees its slot. With every slot taken a run goes on untracked.
//
// A slot can outlive its run: a processor fault jumps from inside discovery
// to the export's guard without running destructors, and a thread ended by
// force never leaves; a later thread may even get the same id. A call counts
// as nested only when it is deeper on the stack than the recorded frame and
// the run began less than a minute ago (a run never takes that long);
// otherwise the slot is stale and the call takes it over.
class RunningThreads {
 public:
  static constexpr int kSlots = 64;
  static constexpr uint32_t kStaleAfterMs = 60000;

  // Claims (or takes over) a slot for the calling thread; false when the call
  // is nested in a run of the same thread. `frame` is an address in the
  // caller's frame.
  bool Enter(const void* frame, int* slot) {
    const uint32_t self = plat::CurrentThreadId();
    const uintptr_t here = reinterpret_cast<uintptr_t>(frame);
    const uint32_t now = plat::TickCount();
    *slot = -1;
    for (int i = 0; i < kSlots; ++i) {
      if (slots_[i].thread.load() != self) continue;
      const bool deeper = here < slots_[i].frame.load(std::memory_order_relaxed);
      const bool recent = now - slots_[i].since.load(std::memory_order_relaxed) < kStaleAfterMs;
      if (deeper && recent) return false;
      *slot = i;
      break;
    }
    for (int i = 0; *slot < 0 && i < kSlots; ++i) {
      uint32_t expected = 0;
      if (slots_[i].thread.compare_exchange_strong(expected, self)) *slot = i;
    }
    if (*slot >= 0) {
      slots_[*slot].frame.store(here, std::memory_order_relaxed);
      slots_[*slot].since.store(now, std::memory_order_relaxed);
    }
    return true;
  }
  void Leave(int slot) {
    if (slot >= 0) slots_[slot].thread.store(0);
  }

 private:
  struct Slot {
    std::atomic<uint32_t> thread{0};
    std::atomic<uintptr_t> frame{0};
    std::atomic<uint32_t> since{0};
  };
  Slot slots_[kSlots];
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
  const char marker = 0;  // this frame's place on the stack (it grows downwards)
  if (!g_running.Enter(&marker, &slot)) return;
  struct LeaveAtEnd {
    int slot;
    ~LeaveAtEnd() { g_running.Leave(slot); }
  } leave{slot};
  g_runs.fetch_add(1);
  auto enumerator = std::make_unique<UsbEnumerator>();
  enumerator->Run();
}

}  // namespace qen
