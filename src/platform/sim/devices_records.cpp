// What the simulated devices record for tests: every open and close of a
// device path, the device handles open now, and every control request.
#include "platform/sim/devices_internal.h"

namespace sim {

using namespace detail;

std::vector<DeviceOpenRecord> DeviceOpenLog() {
  std::lock_guard<std::mutex> guard(MachineLock());
  return Devices().openLog;
}

void ClearDeviceOpenLog() {
  std::lock_guard<std::mutex> guard(MachineLock());
  Devices().openLog.clear();
}

size_t OpenDeviceHandleCount() { return OpenHandleCount(Kind::Device); }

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
