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

// Each thread's discovery run, in a TLS slot: the address of a marker in the
// frame of the thread's outermost run, null while it runs none. Only that
// frame sets and clears it; a call deeper on the stack than the marker is
// nested in the run and does not start another. However long the run takes,
// its record stays its own, and a refused nested call changes nothing.
//
// A processor fault that jumps from inside a run to the export's guard skips
// the run's end: the guard then forgets the run (ForgetDiscoveryRunsBelow).
// A thread ended by force takes its slot with it. The TLS index is allocated
// by the first run and freed at process detach; without one, runs go on
// untracked.
std::atomic<uint32_t> g_runIndex{plat::kNoTlsIndex};

// Allocates the index if nobody has yet; two threads racing here keep one.
uint32_t RunIndex() {
  uint32_t index = g_runIndex.load(std::memory_order_acquire);
  if (index != plat::kNoTlsIndex) return index;
  const uint32_t mine = plat::AllocateTlsIndex();
  if (mine == plat::kNoTlsIndex) return plat::kNoTlsIndex;
  if (g_runIndex.compare_exchange_strong(index, mine, std::memory_order_acq_rel)) return mine;
  plat::FreeTlsIndex(mine);
  return index;
}

// The thread's outermost run while it lasts.
class OutermostRun {
 public:
  // `marker`: an address in the caller's frame. Nested() when the thread runs
  // discovery in a frame further out.
  explicit OutermostRun(const void* marker) : index_(RunIndex()) {
    if (index_ == plat::kNoTlsIndex) return;
    const auto* outer = static_cast<const char*>(plat::GetTlsValue(index_));
    const auto* here = static_cast<const char*>(marker);
    if (outer != nullptr && here < outer) {  // the stack grows downwards
      nested_ = true;
      return;
    }
    // None runs, or the one recorded is no longer on the stack.
    owns_ = plat::SetTlsValue(index_, const_cast<void*>(marker));
  }
  ~OutermostRun() {
    if (owns_) plat::SetTlsValue(index_, nullptr);
  }
  OutermostRun(const OutermostRun&) = delete;
  OutermostRun& operator=(const OutermostRun&) = delete;

  bool Nested() const { return nested_; }

 private:
  uint32_t index_;
  bool nested_ = false;
  bool owns_ = false;
};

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
  const char marker = 0;  // this frame's place on the stack
  OutermostRun run(&marker);
  if (run.Nested()) return;
  g_runs.fetch_add(1);
  auto enumerator = std::make_unique<UsbEnumerator>();
  enumerator->Run();
}

void ForgetDiscoveryRunsBelow(const void* frame) {
  const uint32_t index = g_runIndex.load(std::memory_order_acquire);
  if (index == plat::kNoTlsIndex) return;
  const auto* outer = static_cast<const char*>(plat::GetTlsValue(index));
  if (outer != nullptr && outer < static_cast<const char*>(frame)) plat::SetTlsValue(index, nullptr);
}

void StopDiscoveryRunTracking() {
  const uint32_t index = g_runIndex.exchange(plat::kNoTlsIndex, std::memory_order_acq_rel);
  if (index != plat::kNoTlsIndex) plat::FreeTlsIndex(index);
}

}  // namespace qen
