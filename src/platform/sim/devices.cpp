// The simulated device tree: USB devices plugged in and out, what the
// operating system writes to the registry for them, and the control API of
// sim_devices.h (pipes, faults, records). The device files are in
// devices_files.cpp, the SetupAPI walk in devices_walk.cpp.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <thread>

#include "platform/registry.h"
#include "platform/sim/devices_internal.h"

namespace sim::detail {
namespace {

constexpr const char* kUsbDevicesGuidText = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
constexpr const char* kPrintingGuidText = "{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
constexpr const char* kDeviceClassesKey = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";
constexpr uint8_t kSerialIndex = 3;

const InterfaceClass kClasses[] = {kUsbDevicesClass, kPrintingClass};

std::string Printf(const char* format, unsigned a, unsigned b) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

std::string GuidText(InterfaceClass cls) {
  return cls == kPrintingClass ? kPrintingGuidText : kUsbDevicesGuidText;
}

std::string MakeInterfacePath(const UsbDeviceSpec& spec, InterfaceClass cls) {
  const std::string head = spec.upperCaseMarkers
                               ? Printf("\\\\?\\USB#VID_%04X&PID_%04X#", spec.vid, spec.pid)
                               : Printf("\\\\?\\usb#vid_%04x&pid_%04x#", spec.vid, spec.pid);
  return head + spec.instancePrefix + spec.instance + "#" + GuidText(cls);
}

std::string EnumKey(const UsbDeviceSpec& spec) {
  return Printf("SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_%04x&Pid_%04x\\", spec.vid, spec.pid) +
         spec.instance;
}

// The interface key is named after the symbolic link, "\\?\" written "##?#".
std::string InterfaceKey(const std::string& path, InterfaceClass cls) {
  return std::string(kDeviceClassesKey) + GuidText(cls) + "\\##?#" + path.substr(4);
}

std::vector<uint8_t> BuiltDescriptor(const UsbDeviceSpec& spec) {
  const uint8_t serialIndex = spec.serial.empty() ? 0 : kSerialIndex;
  return {18,
          1,                                   // device descriptor
          0x00, 0x02,                          // USB 2.0
          0, 0, 0,                             // class in the interfaces
          64,                                  // control endpoint packet size
          static_cast<uint8_t>(spec.vid), static_cast<uint8_t>(spec.vid >> 8),
          static_cast<uint8_t>(spec.pid), static_cast<uint8_t>(spec.pid >> 8),
          0x00, 0x01,                          // device release 1.00
          0, 0,                                // no manufacturer or product string
          serialIndex,
          1};                                  // one configuration
}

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

// What the operating system writes when the device arrives (plugLock held).
void WritePluggedKeys(const Device& d) {
  const UsbDeviceSpec& s = d.spec;
  const std::string enumKey = EnumKey(s);
  RegSetMultiString(enumKey, "HardwareID",
                    {Printf("USB\\Vid_%04x&Pid_%04x&Rev_0100", s.vid, s.pid),
                     Printf("USB\\Vid_%04x&Pid_%04x", s.vid, s.pid)});
  if (s.service) RegSetString(enumKey, "Service", *s.service);
  if (s.lowerFilters) RegSetMultiString(enumKey, "LowerFilters", *s.lowerFilters);
  if (s.activeService) RegSetString(enumKey + "\\Control", "ActiveService", *s.activeService);
  for (InterfaceClass cls : kClasses) {
    const std::string& path = d.paths[ClassIndex(cls)];
    if (path.empty()) continue;
    const std::string key = InterfaceKey(path, cls);
    RegSetString(key, "DeviceInstance",
                 Printf("USB\\VID_%04X&PID_%04X\\", s.vid, s.pid) + s.instance);
    RegSetDword(key + "\\Control", "ReferenceCount", 1);
    RegSetString(key + "\\#", "SymbolicLink", path);
    RegSetDword(key + "\\#\\Control", "Linked", 1);
    if (cls == kPrintingClass) {
      const std::string parameters = key + "\\#\\Device Parameters";
      RegSetDword(parameters, "Port Number", s.portNumber);
      if (s.baseName) RegSetString(parameters, "Base Name", *s.baseName);
      if (s.vidPidValue) {
        RegSetDword(parameters, "VID&PID", (static_cast<uint32_t>(s.vid) << 16) | s.pid);
      }
    }
  }
}

// What it changes when the device goes: the volatile Control key of the
// instance goes, the interfaces are no longer linked.
void WriteUnpluggedKeys(const Device& d) {
  RegDeleteTree(EnumKey(d.spec) + "\\Control");
  for (InterfaceClass cls : kClasses) {
    const std::string& path = d.paths[ClassIndex(cls)];
    if (path.empty()) continue;
    const std::string key = InterfaceKey(path, cls);
    RegSetDword(key + "\\Control", "ReferenceCount", 0);
    RegSetDword(key + "\\#\\Control", "Linked", 0);
  }
}

// ---------------------------------------------------------------- timer

// One thread runs scheduled device work (delayed bytes, timed unplugs) on the
// virtual clock. It waits on the kernel condition, so a change of the time
// scale re-plans it like any waiter.
struct Timer {
  std::multimap<int64_t, std::pair<uint64_t, std::function<void()>>> jobs;  // kernel lock
  bool started = false;                                                     // kernel lock
};

Timer& TheTimer() {
  static Timer* timer = new Timer;  // never destroyed: its thread runs until exit
  return *timer;
}

void TimerLoop() {
  Timer& t = TheTimer();
  ThreadState& self = CurrentThread();
  std::unique_lock<std::mutex> lock(KernelLock());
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
    if (epoch != Devices().epoch) continue;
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
    std::lock_guard<std::mutex> guard(KernelLock());
    for (const auto& d : m.devices) {
      d->present = false;
      d->removed = true;
      FailAllReadsLocked(*d, plat::err::kDeviceNotConnected, &done);
      d->in.clear();
    }
    m.devices.clear();
    m.nextId = 1;
    m.openLog.clear();
    m.classDevicesFaults = 0;
    m.enumFaults.clear();
    m.detailFaults = 0;
    m.readSignalsEvent = false;
    m.synchronousPlainReads = false;
    ++m.epoch;
    TheTimer().jobs.clear();
  }
  NotifyKernel();
  FlushCompletions(done);
}

// Claims the device paths and joins sim::Reset() when the library loads.
struct Registration {
  Registration() {
    RegisterPathOpener("\\\\?\\usb#", OpenDevicePath);
    RegisterResetHook(ResetDevices);
  }
} g_registration;

template <typename F>
void WithDevice(DeviceId id, F f) {
  std::lock_guard<std::mutex> guard(KernelLock());
  if (std::shared_ptr<Device> d = FindDeviceLocked(id)) f(*d);
}

}  // namespace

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

bool TakeUnplugTriggerLocked(Device& device, DeviceOp op) {
  auto& triggers = device.unplugTriggers;
  for (auto it = triggers.begin(); it != triggers.end(); ++it) {
    if (it->op != op) continue;
    if (it->skip > 0) {
      --it->skip;
      return false;
    }
    triggers.erase(it);
    return true;
  }
  return false;
}

void Schedule(int64_t dueUs, std::function<void()> job) {
  Timer& t = TheTimer();
  {
    std::lock_guard<std::mutex> guard(KernelLock());
    t.jobs.emplace(dueUs, std::make_pair(Devices().epoch, std::move(job)));
    if (!t.started) {
      t.started = true;
      std::thread(TimerLoop).detach();
    }
  }
  NotifyKernel();
}

}  // namespace sim::detail

namespace sim {

using namespace detail;

UsbDeviceSpec PrinterSpec(uint16_t vid, uint16_t pid, const std::string& serial,
                          const std::string& deviceId) {
  UsbDeviceSpec spec;
  spec.vid = vid;
  spec.pid = pid;
  spec.serial = serial;
  spec.classes = kUsbDevicesClass | kPrintingClass;
  spec.activeService = "usbprint";
  spec.service = "usbprint";
  spec.deviceId = deviceId;
  return spec;
}

namespace {
UsbDeviceSpec OtherDevice(uint16_t vid, uint16_t pid, const std::string& serial,
                          const std::string& service) {
  UsbDeviceSpec spec;
  spec.vid = vid;
  spec.pid = pid;
  spec.serial = serial;
  spec.classes = kUsbDevicesClass;
  spec.activeService = service;
  spec.service = service;
  return spec;
}
}  // namespace

UsbDeviceSpec StorageSpec(uint16_t vid, uint16_t pid, const std::string& serial) {
  return OtherDevice(vid, pid, serial, "USBSTOR");
}

UsbDeviceSpec ScannerSpec(uint16_t vid, uint16_t pid, const std::string& serial) {
  return OtherDevice(vid, pid, serial, "usbscan");
}

UsbDeviceSpec FaxModemSpec(uint16_t vid, uint16_t pid, const std::string& serial,
                           FaxMarker marker) {
  if (marker == FaxMarker::Service) return OtherDevice(vid, pid, serial, "usbmodem");
  UsbDeviceSpec spec = OtherDevice(vid, pid, serial, "usbser");
  spec.lowerFilters = std::vector<std::string>{"winacusb"};
  return spec;
}

std::vector<uint8_t> DeviceIdReply(const std::string& text, std::optional<uint16_t> lengthField) {
  const uint16_t length = lengthField ? *lengthField : static_cast<uint16_t>(text.size() + 2);
  std::vector<uint8_t> reply(2 + text.size());
  reply[0] = static_cast<uint8_t>(length >> 8);
  reply[1] = static_cast<uint8_t>(length);
  std::copy(text.begin(), text.end(), reply.begin() + 2);
  return reply;
}

std::vector<uint8_t> StringDescriptor(const std::string& text, std::optional<uint8_t> length) {
  std::vector<uint8_t> d{length ? *length : static_cast<uint8_t>(2 + 2 * text.size()), 3};
  for (char c : text) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

DeviceId PlugIn(const UsbDeviceSpec& spec) {
  DeviceMachine& m = Devices();
  std::lock_guard<std::mutex> plug(m.plugLock);
  auto d = std::make_shared<Device>();
  {
    std::lock_guard<std::mutex> guard(KernelLock());
    d->id = m.nextId++;
    d->spec = Completed(spec, d->id, m);
  }
  for (InterfaceClass cls : {kUsbDevicesClass, kPrintingClass}) {
    if ((d->spec.classes & cls) != 0) d->paths[ClassIndex(cls)] = MakeInterfacePath(d->spec, cls);
  }
  WritePluggedKeys(*d);
  {
    std::lock_guard<std::mutex> guard(KernelLock());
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
    std::lock_guard<std::mutex> guard(KernelLock());
    d = FindDeviceLocked(id);
    if (!d || !d->present) return false;
    d->present = false;
    FailAllReadsLocked(*d, plat::err::kDeviceNotConnected, &done);
    d->in.clear();
    d->atCancel.clear();
  }
  NotifyKernel();
  FlushCompletions(done);
  WriteUnpluggedKeys(*d);
  return true;
}

bool Replug(DeviceId id) {
  DeviceMachine& m = Devices();
  std::lock_guard<std::mutex> plug(m.plugLock);
  std::shared_ptr<Device> d;
  {
    std::lock_guard<std::mutex> guard(KernelLock());
    d = FindDeviceLocked(id);
    if (!d || d->present) return false;
  }
  WritePluggedKeys(*d);
  {
    std::lock_guard<std::mutex> guard(KernelLock());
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
  std::optional<UsbDeviceSpec> spec;
  WithDevice(id, [&](Device& d) { spec = d.spec; });
  return spec;
}

std::string InterfacePath(DeviceId id, InterfaceClass cls) {
  std::string path;
  WithDevice(id, [&](Device& d) { path = d.paths[ClassIndex(cls)]; });
  return path;
}

std::string EnumKeyPath(DeviceId id) {
  std::string key;
  WithDevice(id, [&](Device& d) { key = EnumKey(d.spec); });
  return key;
}

std::string InterfaceKeyPath(DeviceId id, InterfaceClass cls) {
  std::string key;
  WithDevice(id, [&](Device& d) {
    if (!d.paths[ClassIndex(cls)].empty()) key = InterfaceKey(d.paths[ClassIndex(cls)], cls);
  });
  return key;
}

std::vector<std::vector<uint8_t>> PipeOutWrites(DeviceId id) {
  std::vector<std::vector<uint8_t>> writes;
  WithDevice(id, [&](Device& d) { writes = d.outWrites; });
  return writes;
}

std::vector<uint8_t> PipeOutBytes(DeviceId id) {
  std::vector<uint8_t> bytes;
  WithDevice(id, [&](Device& d) {
    for (const auto& w : d.outWrites) bytes.insert(bytes.end(), w.begin(), w.end());
  });
  return bytes;
}

void ClearPipeOut(DeviceId id) {
  WithDevice(id, [](Device& d) { d.outWrites.clear(); });
}

void SetPipeOutListener(DeviceId id, std::function<void(const std::vector<uint8_t>&)> listener) {
  WithDevice(id, [&](Device& d) { d.outListener = std::move(listener); });
}

void QueueIn(DeviceId id, std::vector<uint8_t> bytes, uint32_t afterMs) {
  std::vector<std::vector<uint8_t>> chunks;
  chunks.push_back(std::move(bytes));
  QueueInChunks(id, std::move(chunks), afterMs, 0);
}

void QueueInChunks(DeviceId id, std::vector<std::vector<uint8_t>> chunks, uint32_t afterMs,
                   uint32_t gapMs) {
  Completions done;
  std::shared_ptr<Device> device;
  std::vector<int64_t> wakeUps;
  {
    std::lock_guard<std::mutex> guard(KernelLock());
    device = FindDeviceLocked(id);
    if (!device || !device->present) return;
    const int64_t now = VirtualNowUs();
    for (size_t i = 0; i < chunks.size(); ++i) {
      const int64_t due = now + (static_cast<int64_t>(afterMs) + int64_t{gapMs} * i) * 1000;
      // Behind every chunk due no later, so equal times keep their order.
      auto at = std::upper_bound(device->in.begin(), device->in.end(), due,
                                 [](int64_t t, const Chunk& c) { return t < c.dueUs; });
      device->in.insert(at, Chunk{due, std::move(chunks[i])});
      if (due > now) wakeUps.push_back(due);
    }
    DeliverLocked(*device, &done);
  }
  FlushCompletions(done);
  for (int64_t due : wakeUps) {
    Schedule(due, [device] {
      Completions later;
      {
        std::lock_guard<std::mutex> guard(KernelLock());
        DeliverLocked(*device, &later);
      }
      FlushCompletions(later);
    });
  }
}

void QueueInAtCancel(DeviceId id, std::vector<uint8_t> bytes) {
  WithDevice(id, [&](Device& d) {
    if (d.present) d.atCancel.push_back(std::move(bytes));
  });
}

size_t QueuedInBytes(DeviceId id) {
  size_t n = 0;
  WithDevice(id, [&](Device& d) {
    for (const Chunk& c : d.in) n += c.bytes.size() - c.taken;
  });
  return n;
}

size_t PendingReadCount(DeviceId id) {
  size_t n = 0;
  WithDevice(id, [&](Device& d) { n = d.reads.size(); });
  return n;
}

void FailOpens(DeviceId id, Pipe pipe, int count, uint32_t error) {
  WithDevice(id, [&](Device& d) { d.openFaults.push_back({pipe, count, error}); });
}

void FailOpensInCycle(DeviceId id, Pipe pipe, int period, int failing, uint32_t error) {
  if (period <= 0) return;
  WithDevice(id, [&](Device& d) { d.openFaults.push_back({pipe, 0, error, period, failing, 0}); });
}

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
  Schedule(VirtualNowUs() + int64_t{afterMs} * 1000, [id] { Unplug(id); });
}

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
  std::lock_guard<std::mutex> guard(KernelLock());
  Devices().classDevicesFaults = count;
  Devices().classDevicesError = error;
}

void FailEnumDeviceInfo(uint32_t index, uint32_t error, int count) {
  std::lock_guard<std::mutex> guard(KernelLock());
  Devices().enumFaults.push_back({index, count, error});
}

void FailInterfaceDetail(int count, uint32_t error) {
  std::lock_guard<std::mutex> guard(KernelLock());
  Devices().detailFaults = count;
  Devices().detailError = error;
}

void SetReadCompletionSignalsEvent(bool signal) {
  std::lock_guard<std::mutex> guard(KernelLock());
  Devices().readSignalsEvent = signal;
}

void SetSynchronousPlainReads(bool synchronous) {
  std::lock_guard<std::mutex> guard(KernelLock());
  Devices().synchronousPlainReads = synchronous;
}

std::vector<DeviceOpenRecord> DeviceOpenLog() {
  std::lock_guard<std::mutex> guard(KernelLock());
  return Devices().openLog;
}

void ClearDeviceOpenLog() {
  std::lock_guard<std::mutex> guard(KernelLock());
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
