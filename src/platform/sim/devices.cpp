// The simulated device tree: USB devices plugged in, unplugged and plugged in
// again, what a plug-in decides (instance, port number), the timer for
// scheduled device work, and the reset of every device.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <thread>

#include "platform/sim/devices_internal.h"

namespace sim::detail {

std::string Printf(const char* format, unsigned a, unsigned b) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

namespace {

// Fills in what the plug-in decides: instance, descriptor, serial string, port.
UsbDeviceSpec Completed(UsbDeviceSpec spec, DeviceId id, const DeviceMachine& m) {
  if (spec.instance.empty()) {
    if (!spec.serial.empty()) {
      spec.instance = spec.serial;
    } else {
      // As Windows names a device without a serial number: parent id and port.
      const uint32_t parent = 0x2a1b3c4du ^ (static_cast<uint32_t>(spec.vid) << 16) ^
                              spec.pid ^ (id * 0x9e3779b9u);
      spec.instance = Printf("6&%08x&0&%u", parent, id);
    }
  }
  if (spec.deviceDescriptor.empty()) spec.deviceDescriptor = BuiltDescriptor(spec);
  if (!spec.serial.empty() && spec.stringDescriptors.count(kSerialIndex) == 0) {
    spec.stringDescriptors[kSerialIndex] = StringDescriptor(spec.serial);
  }
  if ((spec.classes & kPrintingClass) != 0 && spec.portNumber == 0) {
    uint32_t port = 1;
    for (;;) {
      const bool used = std::any_of(m.devices.begin(), m.devices.end(), [&](const auto& d) {
        return (d->spec.classes & kPrintingClass) != 0 && d->spec.portNumber == port;
      });
      if (!used) break;
      ++port;
    }
    spec.portNumber = port;
  }
  return spec;
}

// ---------------------------------------------------------------- timer

// One thread runs scheduled device work (delayed bytes, timed unplugs) on the
// virtual clock. It blocks on its lock's condition, so a change of the time
// scale re-plans it like any waiter.
struct Timer {
  std::mutex lock;  // guards the rest
  std::multimap<int64_t, std::pair<uint64_t, std::function<void()>>> jobs;
  bool started = false;
  uint64_t epoch = 0;  // counts resets; scheduled work of an older one is dropped
};

Timer& TheTimer() {
  static Timer* timer = new Timer;  // never destroyed: its thread runs until exit
  return *timer;
}

void TimerLoop() {
  Timer& t = TheTimer();
  ThreadState& self = CurrentThread();
  std::unique_lock<std::mutex> lock(t.lock);
  for (;;) {
    const int64_t due = t.jobs.empty() ? kNoDeadline : t.jobs.begin()->first;
    if (due == kNoDeadline || VirtualNowUs() < due) {
      // Until the first job is due, or an earlier one is scheduled.
      BlockUntil(lock, self, due, false, [&] {
        return !t.jobs.empty() && t.jobs.begin()->first < due;
      });
      continue;
    }
    auto first = t.jobs.begin();
    const uint64_t epoch = first->second.first;
    std::function<void()> job = std::move(first->second.second);
    t.jobs.erase(first);
    if (epoch != t.epoch) continue;
    lock.unlock();
    job();
    lock.lock();
  }
}

void ResetDevices() {
  DeviceMachine& m = Devices();
  Completions done;
  {
    std::lock_guard<std::mutex> plug(m.plugLock);
    std::lock_guard<std::shared_mutex> guard(MachineLock());
    for (const auto& d : m.devices) {
      std::lock_guard<std::mutex> deviceGuard(d->lock);
      d->present = false;
      d->removed = true;
      FailAllReadsLocked(*d, plat::err::kDeviceNotConnected, &done);
      d->in.clear();
    }
    m.devices.clear();
    m.nextId = 1;
    {
      std::lock_guard<std::mutex> strayGuard(m.strayLock);
      m.strayOpens.clear();
    }
    m.classDevicesFaults = 0;
    m.enumFaults.clear();
    m.detailFaults = 0;
    m.readSignalsEvent = false;
    m.synchronousPlainReads = false;
    Timer& t = TheTimer();
    std::lock_guard<std::mutex> timerGuard(t.lock);
    ++t.epoch;
    t.jobs.clear();
  }
  NotifyEveryCondition();
  FlushCompletions(done);
}

// Claims the device paths and joins sim::Reset() when the library loads.
struct Registration {
  Registration() {
    RegisterPathOpener("\\\\?\\usb#", OpenDevicePath);
    RegisterResetHook(ResetDevices);
  }
} g_registration;

}  // namespace

std::shared_mutex& MachineLock() {
  static auto* lock = new std::shared_mutex;  // never destroyed: threads may outlive exit
  return *lock;
}

DeviceMachine& Devices() {
  static DeviceMachine* machine = new DeviceMachine;  // never destroyed: threads may outlive exit
  return *machine;
}

std::shared_ptr<Device> FindDeviceLocked(DeviceId id) {
  for (const auto& d : Devices().devices) {
    if (d->id == id) return d;
  }
  return nullptr;
}

std::shared_ptr<Device> FindDevice(DeviceId id) {
  std::shared_lock<std::shared_mutex> guard(MachineLock());
  return FindDeviceLocked(id);
}

void RecordOpenOrClose(Device* device, const DeviceOpenRecord& record) {
  DeviceMachine& m = Devices();
  const uint64_t number = m.nextRecord++;
  if (device != nullptr) {
    device->openLog.emplace_back(number, record);
    return;
  }
  std::lock_guard<std::mutex> guard(m.strayLock);
  m.strayOpens.emplace_back(number, record);
}

bool ClassOfGuid(const plat::Guid& guid, InterfaceClass* cls) {
  if (guid == plat::kGuidUsbDevices) {
    *cls = kUsbDevicesClass;
    return true;
  }
  if (guid == plat::kGuidUsbPrinting) {
    *cls = kPrintingClass;
    return true;
  }
  return false;
}

const plat::Guid& GuidOfClass(InterfaceClass cls) {
  return cls == kPrintingClass ? plat::kGuidUsbPrinting : plat::kGuidUsbDevices;
}

void Schedule(int64_t dueUs, std::function<void()> job) {
  Timer& t = TheTimer();
  {
    std::lock_guard<std::mutex> guard(t.lock);
    t.jobs.emplace(dueUs, std::make_pair(t.epoch, std::move(job)));
    if (!t.started) {
      t.started = true;
      std::thread(TimerLoop).detach();
    }
  }
  NotifyWaitsOn(t.lock);
}

}  // namespace sim::detail

namespace sim {

using namespace detail;

DeviceId PlugIn(const UsbDeviceSpec& spec) {
  DeviceMachine& m = Devices();
  std::lock_guard<std::mutex> plug(m.plugLock);
  auto d = std::make_shared<Device>();
  {
    std::lock_guard<std::shared_mutex> guard(MachineLock());
    d->id = m.nextId++;
    d->spec = Completed(spec, d->id, m);
  }
  for (InterfaceClass cls : {kUsbDevicesClass, kPrintingClass}) {
    if ((d->spec.classes & cls) != 0) d->paths[ClassIndex(cls)] = MakeInterfacePath(d->spec, cls);
  }
  WritePluggedKeys(*d);
  {
    std::lock_guard<std::shared_mutex> guard(MachineLock());
    d->present = true;
    d->generation = 1;
    m.devices.push_back(d);
  }
  return d->id;
}

bool Unplug(DeviceId id) {
  DeviceMachine& m = Devices();
  std::lock_guard<std::mutex> plug(m.plugLock);
  std::shared_ptr<Device> d;
  Completions done;
  {
    std::lock_guard<std::shared_mutex> guard(MachineLock());
    d = FindDeviceLocked(id);
    if (!d || !d->present) return false;
    std::lock_guard<std::mutex> deviceGuard(d->lock);
    d->present = false;
    FailAllReadsLocked(*d, plat::err::kDeviceNotConnected, &done);
    d->in.clear();
    d->atCancel.clear();
  }
  NotifyWaitsOn(d->lock);
  FlushCompletions(done);
  WriteUnpluggedKeys(*d);
  return true;
}

bool Replug(DeviceId id) {
  DeviceMachine& m = Devices();
  std::lock_guard<std::mutex> plug(m.plugLock);
  std::shared_ptr<Device> d;
  {
    std::lock_guard<std::shared_mutex> guard(MachineLock());
    d = FindDeviceLocked(id);
    if (!d || d->present) return false;
  }
  WritePluggedKeys(*d);
  {
    std::lock_guard<std::shared_mutex> guard(MachineLock());
    std::lock_guard<std::mutex> deviceGuard(d->lock);
    d->present = true;
    ++d->generation;
  }
  return true;
}

bool IsPlugged(DeviceId id) {
  bool plugged = false;
  WithDevice(id, [&](Device& d) { plugged = d.present; });
  return plugged;
}

std::optional<UsbDeviceSpec> DeviceSpec(DeviceId id) {
  std::shared_ptr<Device> d = FindDevice(id);
  if (!d) return std::nullopt;
  return d->spec;
}

std::string InterfacePath(DeviceId id, InterfaceClass cls) {
  std::shared_ptr<Device> d = FindDevice(id);
  return d ? d->paths[ClassIndex(cls)] : std::string();
}

}  // namespace sim

