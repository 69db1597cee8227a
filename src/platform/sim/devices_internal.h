// Internal state of the simulated USB devices, shared by the devices_*.cpp
// files (the tree, its registry keys, specs, pipes, faults, records, device
// files, read completions and the SetupAPI walk; see README.md).
//
// Locks. What one device's operations look at (queued bytes, pending reads,
// writes, controls, faults) is guarded by the device's own `lock`, so that the
// devices work in parallel, and a thread can block on it with BlockUntil and
// be ended by force like in any wait. The list of devices and the machine-wide
// faults are guarded by the machine lock, which is taken before a device lock
// and shared by lookups; a device's presence and plug generation are changed
// under both, so either is enough to read them. Each device keeps the records
// of its own opens and closes, numbered in the order they were made; opens of
// paths that name no device are kept apart. Plugging, unplugging and
// replugging are serialised by `plugLock`, taken before all of them; the
// registry writes of a plug happen under `plugLock` only.
//
// Pending reads. A read keeps pointers into the module's memory (its record
// and buffer). The device writes them only under its lock and the reading
// thread's lock, and only while that thread is alive: once a thread is asked
// to end or has ended (both marked under its lock), its reads are dropped
// without touching that memory, as Windows cancels a thread's I/O when it
// ends. A read's completion routine is queued to its thread together with its
// result, under the same locks; when the thread runs it, in an alertable
// wait, it reads the record and marks it done with no lock and no check, as
// the system does, so a record released too early shows under
// AddressSanitizer (a thread's end drops the routines it has not run). What
// must happen with the locks let go (signalling a record's event) is collected
// in `Completions` and done by `FlushCompletions`.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/sim/internal.h"
#include "platform/sim/sim_devices.h"

namespace sim::detail {

constexpr uint32_t kIoctlDeviceId = 0x220034;
constexpr uint32_t kIoctlDeviceDescriptor = 0x220000;
constexpr uint32_t kIoctlStringDescriptor = 0x220020;
constexpr uint32_t kIoctlNumberedA = 0x22001C;
constexpr uint32_t kIoctlNumberedB = 0x220018;

constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorInvalidUserBuffer = 1784;
constexpr uint32_t kFileFlagOverlapped = 0x40000000u;

// One bulk transfer for \PIPE01.
struct Chunk {
  int64_t dueUs;  // virtual time from which it can be read
  std::vector<uint8_t> bytes;
  size_t taken = 0;
};

struct PendingRead {
  std::shared_ptr<ThreadState> thread;  // the thread that started it
  const void* file;                     // the device file it was started on
  plat::AsyncRead* record;              // the module's record
  uint8_t* buffer;                      // the module's buffer
  uint32_t size;
  plat::Handle event;
};

// A record of an open or close, with its place among all of them.
using NumberedOpenRecord = std::pair<uint64_t, DeviceOpenRecord>;

struct Device : std::enable_shared_from_this<Device> {
  // Set at plug-in, before any other thread sees the device.
  DeviceId id = kNoDevice;
  UsbDeviceSpec spec;     // as plugged in: instance, descriptor, port number filled in
  std::string paths[2];   // by ClassIndex; empty without an interface of the class
  // Changed under the machine lock and `lock`, read under either.
  bool present = false;
  bool removed = false;     // gone with sim::Reset()
  uint32_t generation = 0;  // counts plug-ins; handles of an older one are dead
  // `lock` from here on.
  std::mutex lock;
  std::deque<Chunk> in;     // by due time
  std::deque<std::vector<uint8_t>> atCancel;  // sim::QueueInAtCancel
  std::deque<PendingRead> reads;
  std::vector<std::vector<uint8_t>> outWrites;
  std::function<void(const std::vector<uint8_t>&)> outListener;
  std::vector<ControlRecord> controls;
  std::vector<NumberedOpenRecord> openLog;
  size_t openHandles = 0;

  struct OpenFault {
    Pipe pipe;
    int count;
    uint32_t error;
    int period = 0;   // > 0: a cycle of opens (FailOpensInCycle), count unused
    int failing = 0;  // the place in the cycle that fails
    int seen = 0;     // opens of the pipe met so far
  };
  std::vector<OpenFault> openFaults;
  int writeFaults = 0;
  uint32_t writeError = 0;
  int readFaults = 0;
  uint32_t readError = 0;
  ReadFailure readWhere = ReadFailure::AtStart;
  struct ControlFault {
    uint32_t code;
    int count;
    uint32_t error;
  };
  std::vector<ControlFault> controlFaults;
  struct UnplugTrigger {
    DeviceOp op;
    int skip;
  };
  std::vector<UnplugTrigger> unplugTriggers;

  bool Alive(uint32_t openedGeneration) const {
    return present && !removed && openedGeneration == generation;
  }
};

struct DeviceMachine {
  std::mutex plugLock;
  std::atomic<uint64_t> nextOpenId{1};
  std::atomic<uint64_t> nextRecord{0};  // the order of the records of opens and closes
  std::mutex strayLock;                 // the opens of paths of no device
  std::vector<NumberedOpenRecord> strayOpens;
  std::atomic<bool> readSignalsEvent{false};
  std::atomic<bool> synchronousPlainReads{false};
  // Machine lock from here on.
  std::vector<std::shared_ptr<Device>> devices;  // plug order
  DeviceId nextId = 1;
  int classDevicesFaults = 0;
  uint32_t classDevicesError = 0;
  struct EnumFault {
    uint32_t index;
    int count;
    uint32_t error;
  };
  std::vector<EnumFault> enumFaults;
  int detailFaults = 0;
  uint32_t detailError = 0;
};

DeviceMachine& Devices();
// The machine lock: the list of devices and the machine-wide faults. Looking a
// device up shares it.
std::shared_mutex& MachineLock();
// Machine lock held.
std::shared_ptr<Device> FindDeviceLocked(DeviceId id);

inline int ClassIndex(InterfaceClass cls) { return cls == kPrintingClass ? 1 : 0; }
bool ClassOfGuid(const plat::Guid& guid, InterfaceClass* cls);
const plat::Guid& GuidOfClass(InterfaceClass cls);

// The device with this id, or null (machine lock not held).
std::shared_ptr<Device> FindDevice(DeviceId id);

// Runs `f` on the device under its lock; nothing for an unknown id.
template <typename F>
void WithDevice(DeviceId id, F f) {
  if (std::shared_ptr<Device> d = FindDevice(id)) {
    std::lock_guard<std::mutex> guard(d->lock);
    f(*d);
  }
}

// Adds a record of an open or a close of the device (its lock held), or of an
// open of a path that names no device (null).
void RecordOpenOrClose(Device* device, const DeviceOpenRecord& record);

// `format` with two unsigned numbers, for names and keys of at most 63 chars.
std::string Printf(const char* format, unsigned a, unsigned b);

// The string descriptor index of the serial number in a built descriptor.
constexpr uint8_t kSerialIndex = 3;
// The device descriptor of a spec that brings none (devices_specs.cpp).
std::vector<uint8_t> BuiltDescriptor(const UsbDeviceSpec& spec);

// Names and registry keys (devices_keys.cpp). The interface path of a class,
// the instance's Enum key, and the DeviceClasses key of an interface path.
std::string MakeInterfacePath(const UsbDeviceSpec& spec, InterfaceClass cls);
std::string EnumKey(const UsbDeviceSpec& spec);
std::string InterfaceKey(const std::string& path, InterfaceClass cls);
// What the operating system writes when the device arrives, and what it
// changes when the device goes (plugLock held, machine lock not).
void WritePluggedKeys(const Device& d);
void WriteUnpluggedKeys(const Device& d);

// Unplug triggers: true (and consumed) when this operation is to unplug the
// device. Device's lock held (devices_faults.cpp).
bool TakeUnplugTriggerLocked(Device& device, DeviceOp op);
// Open faults: true (and counted) with the error when this open of the pipe
// is to fail. Device's lock held (devices_faults.cpp).
bool TakeOpenFaultLocked(Device& d, Pipe pipe, uint32_t* error);

// ---------------------------------------------------------------- completions
// (devices_completions.cpp)

struct Completion {
  std::shared_ptr<Device> device;
  std::shared_ptr<ThreadState> thread;
  // Set when the event is to be signalled before the result is published
  // (SetReadCompletionSignalsEvent): the record then still shows the read as
  // pending, so the module cannot have closed the event yet.
  bool publishLater = false;
  plat::Handle event = nullptr;
  plat::AsyncRead* record = nullptr;
  uint8_t* buffer = nullptr;
  uint32_t status = 0;
  std::vector<uint8_t> bytes;
};
using Completions = std::vector<Completion>;

// The read of the device is complete with this status and these bytes (the
// device's lock held; the read is no longer in its list). Nothing happens for
// a read whose thread is not alive: then false.
bool CompleteReadLocked(Device& device, const PendingRead& read, uint32_t status,
                        const uint8_t* data, uint32_t count, Completions* done);
// Gives due chunks to pending reads (device's lock held).
void DeliverLocked(Device& device, Completions* done);
// Completes every pending read of the device with `status` (device's lock held).
void FailAllReadsLocked(Device& device, uint32_t status, Completions* done);
// Signals the events of the completions collected, then publishes their
// results and routines; wakes the waiters (no lock held).
void FlushCompletions(Completions& done);

// The record's status and count (the sim's layout of the platform record). A
// reader that finds the status final also finds the count and the bytes, as
// with the system's record: the status is written last, read first.
struct RecordState {
  uint32_t status;  // 997 while pending, then 0 or the error
  uint32_t count;
};
RecordState ReadRecord(const plat::AsyncRead* record);
void WriteRecord(plat::AsyncRead* record, RecordState state);

// Runs `job` on the device timer thread at the virtual time `dueUs`, with no
// lock held, unless sim::Reset() came first.
void Schedule(int64_t dueUs, std::function<void()> job);

// The path opener for "\\?\usb#" paths (devices_files.cpp).
std::shared_ptr<Object> OpenDevicePath(const OpenRequest& request, uint32_t* error);

}  // namespace sim::detail
