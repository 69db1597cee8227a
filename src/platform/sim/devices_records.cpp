// What the simulated devices record for tests: every open and close of a
// device path, the device handles open now, and every control request.
#include <algorithm>

#include "platform/sim/devices_internal.h"

namespace sim {

using namespace detail;

// Merges the per-device logs and the stray opens into one list ordered by record number. The
// numbers are dropped at the end, so callers see the order but not the numbering.
std::vector<DeviceOpenRecord> DeviceOpenLog() {
  DeviceMachine& m = Devices();
  std::vector<NumberedOpenRecord> all;
  {
    // The machine lock is taken before each device lock, and both are released before strayLock is
    // taken; ClearDeviceOpenLog keeps the same order.
    std::shared_lock<std::shared_mutex> guard(MachineLock());
    for (const auto& d : m.devices) {
      std::lock_guard<std::mutex> deviceGuard(d->lock);
      all.insert(all.end(), d->openLog.begin(), d->openLog.end());
    }
  }
  {
    std::lock_guard<std::mutex> guard(m.strayLock);
    all.insert(all.end(), m.strayOpens.begin(), m.strayOpens.end());
  }
  // Logs are appended device by device, so numbers 1, 4 from one device, 2 from another and a
  // stray 3 need sorting to 1, 2, 3, 4.
  std::sort(all.begin(), all.end(), [](const NumberedOpenRecord& a, const NumberedOpenRecord& b) {
    return a.first < b.first;
  });
  std::vector<DeviceOpenRecord> records;
  records.reserve(all.size());
  for (auto& [number, record] : all) records.push_back(std::move(record));
  return records;
}

void ClearDeviceOpenLog() {
  DeviceMachine& m = Devices();
  {
    std::shared_lock<std::shared_mutex> guard(MachineLock());
    for (const auto& d : m.devices) {
      std::lock_guard<std::mutex> deviceGuard(d->lock);
      d->openLog.clear();
    }
  }
  std::lock_guard<std::mutex> guard(m.strayLock);
  m.strayOpens.clear();
}

size_t OpenDeviceHandleCount() { return OpenHandleCount(Kind::Device); }

// Reads the device's own counter, whereas the overload without an id counts handles by kind.
size_t OpenDeviceHandleCount(DeviceId id) {
  size_t n = 0;
  WithDevice(id, [&](Device& d) { n = d.openHandles; });
  return n;
}

std::vector<ControlRecord> ControlRequests(DeviceId id) {
  std::vector<ControlRecord> records;
  WithDevice(id, [&](Device& d) { records = d.controls; });
  return records;
}

}  // namespace sim
