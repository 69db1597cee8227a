// Faults injected into the simulated devices: failing opens, writes, reads and
// control requests, unplugs at a given operation or time, and failing calls of
// the SetupAPI walk.
#include "platform/sim/devices_internal.h"

namespace sim::detail {

// Entries are tried in the order they were added, and the first that fires ends the search, so
// entries behind it don't count this open.
bool TakeOpenFaultLocked(Device& d, Pipe pipe, uint32_t* error) {
  for (auto it = d.openFaults.begin(); it != d.openFaults.end(); ++it) {
    if (it->pipe != Pipe::Any && it->pipe != pipe) continue;
    if (it->period > 0) {
      // Counts the open even when it passes, then lets later entries have a say. With period 3 and
      // failing 1, the 2nd, 5th and 8th matching opens fail.
      if (it->seen++ % it->period != it->failing) continue;
      *error = it->error;
      return true;
    }
    *error = it->error;
    if (--it->count <= 0) d.openFaults.erase(it);
    return true;
  }
  return false;
}

bool TakeUnplugTriggerLocked(Device& device, DeviceOp op) {
  auto& triggers = device.unplugTriggers;
  for (auto it = triggers.begin(); it != triggers.end(); ++it) {
    if (it->op != op) continue;
    if (it->skip > 0) {
      // Only the oldest trigger for the operation counts down. With skips 1 and 0 queued, the
      // first operation passes, the second fires the first trigger and the third fires the other.
      --it->skip;
      return false;
    }
    triggers.erase(it);
    return true;
  }
  return false;
}

}  // namespace sim::detail

namespace sim {

using namespace detail;

void FailOpens(DeviceId id, Pipe pipe, int count, uint32_t error) {
  WithDevice(id, [&](Device& d) { d.openFaults.push_back({pipe, count, error}); });
}

void FailOpensInCycle(DeviceId id, Pipe pipe, int period, int failing, uint32_t error) {
  // A period of 0 would make TakeOpenFaultLocked treat the entry as a counted fault.
  if (period <= 0) return;
  WithDevice(id, [&](Device& d) { d.openFaults.push_back({pipe, 0, error, period, failing, 0}); });
}

// Replaces any earlier write fault rather than queueing behind it; a count of 0 ends it.
void FailWrites(DeviceId id, int count, uint32_t error) {
  WithDevice(id, [&](Device& d) {
    d.writeFaults = count;
    d.writeError = error;
  });
}

void FailReadsWith(DeviceId id, uint32_t error, int count, ReadFailure where) {
  WithDevice(id, [&](Device& d) {
    d.readFaults = count;
    d.readError = error;
    d.readWhere = where;
  });
}

void FailControl(DeviceId id, uint32_t code, int count, uint32_t error) {
  WithDevice(id, [&](Device& d) { d.controlFaults.push_back({code, count, error}); });
}

void UnplugAt(DeviceId id, DeviceOp op, int skip) {
  WithDevice(id, [&](Device& d) { d.unplugTriggers.push_back({op, skip}); });
}

void UnplugAfterMs(DeviceId id, uint32_t afterMs) {
  // Widened before multiplying, as 5,000,000 ms is already more microseconds than 32 bits hold.
  Schedule(VirtualNowUs() + int64_t{afterMs} * 1000, [id] { Unplug(id); });
}

// An unplug already scheduled by UnplugAfterMs still happens, and the machine-wide faults stay.
void ClearDeviceFaults(DeviceId id) {
  WithDevice(id, [](Device& d) {
    d.openFaults.clear();
    d.writeFaults = 0;
    d.readFaults = 0;
    d.controlFaults.clear();
    d.unplugTriggers.clear();
  });
}

void FailClassDevices(int count, uint32_t error) {
  // Taken exclusively, since lookups share this lock.
  std::lock_guard<std::shared_mutex> guard(MachineLock());
  Devices().classDevicesFaults = count;
  Devices().classDevicesError = error;
}

void FailEnumDeviceInfo(uint32_t index, uint32_t error, int count) {
  std::lock_guard<std::shared_mutex> guard(MachineLock());
  Devices().enumFaults.push_back({index, count, error});
}

void FailInterfaceDetail(int count, uint32_t error) {
  std::lock_guard<std::shared_mutex> guard(MachineLock());
  Devices().detailFaults = count;
  Devices().detailError = error;
}

}  // namespace sim
