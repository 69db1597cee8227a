// The SetupAPI walk over the simulated devices: a device information set is a
// snapshot of the devices present with an interface of the class, in plug
// order; its records and the interface detail follow the 32-bit layouts and
// error codes of SetupDiEnumDeviceInfo, SetupDiEnumDeviceInterfaces and
// SetupDiGetDeviceInterfaceDetailA.
#include <algorithm>
#include <cstring>

#include "platform/sim/devices_internal.h"

namespace sim::detail {
namespace {

// The setup class of USB devices, {36fc9e60-c465-11cf-8056-444553540000}.
constexpr plat::Guid kUsbSetupClass = {0x36fc9e60, 0xc465, 0x11cf,
                                       {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
constexpr uint32_t kInterfaceActive = 1;  // SPINT_ACTIVE
// The path follows the 32-bit size field directly, as it is a char array that needs no padding.
constexpr uint32_t kDetailPathOffset = 4;

// The vector is const after construction, so the walk reads it without a lock. Its shared pointers
// keep the listed devices alive as long as the set, even if they are unplugged meanwhile.
class DeviceListObject : public Object {
 public:
  DeviceListObject(bool hasClass, InterfaceClass cls, std::vector<std::shared_ptr<Device>> devices)
      : Object(Kind::DeviceList), hasClass(hasClass), cls(cls), devices(std::move(devices)) {}
  const bool hasClass;
  const InterfaceClass cls;
  const std::vector<std::shared_ptr<Device>> devices;
};

// The records as the 32-bit platform lays them out after their size field.
struct InfoRecord {
  plat::Guid classGuid;
  uint32_t devInst;   // the device id
  uint32_t reserved;  // the set it came from
};
struct InterfaceRecord {
  plat::Guid classGuid;
  uint32_t flags;
  uint32_t reserved;  // the device id
};
// The added 4 bytes are the size field, which the platform structures hold apart from storage.
static_assert(sizeof(InfoRecord) + 4 == plat::kDeviceInfoRecordSize, "info record layout");
static_assert(sizeof(InterfaceRecord) + 4 == plat::kDeviceInterfaceRecordSize,
              "interface record layout");
static_assert(sizeof(InfoRecord) <= sizeof(plat::DeviceInfo::storage), "info record room");
static_assert(sizeof(InterfaceRecord) <= sizeof(plat::DeviceInterface::storage),
              "interface record room");

// Narrows the set's handle to the 32 bits a record has room for; it serves as a tag to compare,
// not as a handle to convert back.
uint32_t SetSerial(plat::DeviceInfoSet set) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(set));
}

std::shared_ptr<DeviceListObject> ListOf(plat::DeviceInfoSet set) {
  return LookupAs<DeviceListObject>(reinterpret_cast<plat::Handle>(set), Kind::DeviceList);
}

bool Fail(uint32_t error) {
  SetError(error);
  return false;
}

// Searches the set's snapshot and not the machine, so a device plugged in after the set was made
// is not found.
std::shared_ptr<Device> DeviceInList(const DeviceListObject& list, uint32_t id) {
  for (const auto& d : list.devices) {
    if (d->id == id) return d;
  }
  return nullptr;
}

}  // namespace
}  // namespace sim::detail

namespace plat {

using namespace sim::detail;
using sim::InterfaceClass;

DeviceInfoSet GetClassDevices(const Guid& interfaceClass, uint32_t flags) {
  Checkpoint();
  DeviceMachine& m = Devices();
  InterfaceClass cls = sim::kUsbDevicesClass;
  // Without DIGCF_DEVICEINTERFACE the GUID names a setup class, which no
  // interface class is: the set is empty.
  const bool hasClass = (flags & kDigcfDeviceInterface) != 0 && ClassOfGuid(interfaceClass, &cls);
  std::vector<std::shared_ptr<Device>> devices;
  {
    // Exclusive although the devices are just read, because an injected fault changes its counter
    // here. A count of 2 makes the next two calls fail.
    std::lock_guard<std::shared_mutex> guard(MachineLock());
    if (m.classDevicesFaults > 0) {
      --m.classDevicesFaults;
      SetError(m.classDevicesError);
      return nullptr;
    }
    if (hasClass) {
      for (const auto& d : m.devices) {
        // An empty path means the device has no interface of this class.
        if (d->paths[ClassIndex(cls)].empty()) continue;
        // Without the present flag, devices that were unplugged but are still in the machine's
        // list are included.
        if ((flags & kDigcfPresent) != 0 && !d->present) continue;
        devices.push_back(d);
      }
    }
  }
  // A set is made even when nothing matched; enumerating it then ends at index 0 with
  // kNoMoreItems.
  Handle h = InsertHandle(std::make_shared<DeviceListObject>(hasClass, cls, std::move(devices)));
  return reinterpret_cast<DeviceInfoSet>(h);
}

bool EnumDeviceInfo(DeviceInfoSet set, uint32_t index, DeviceInfo* info) {
  Checkpoint();
  std::shared_ptr<DeviceListObject> list = ListOf(set);
  if (!list) return Fail(err::kInvalidHandle);
  if (info == nullptr) return Fail(err::kInvalidParameter);
  if (info->size != kDeviceInfoRecordSize) return Fail(kErrorInvalidUserBuffer);
  {
    DeviceMachine& m = Devices();
    std::lock_guard<std::shared_mutex> guard(MachineLock());
    // Faults are keyed by index and looked up before the range check, so one can also hit the
    // index just past the last device, where a walk would normally end.
    auto fault = std::find_if(m.enumFaults.begin(), m.enumFaults.end(),
                              [&](const DeviceMachine::EnumFault& f) { return f.index == index; });
    if (fault != m.enumFaults.end()) {
      // Copied first because the erase below invalidates the iterator.
      const uint32_t error = fault->error;
      if (--fault->count <= 0) m.enumFaults.erase(fault);
      return Fail(error);
    }
  }
  if (index >= list->devices.size()) return Fail(err::kNoMoreItems);
  // The device id and the set's tag are what EnumDeviceInterface later uses to find the device
  // again and to refuse a record from another set.
  const InfoRecord record{kUsbSetupClass, list->devices[index]->id, SetSerial(set)};
  std::memcpy(info->storage, &record, sizeof record);
  return true;
}

// With a device record, looks at that device alone and accepts just member index 0. Without one,
// walks the whole set. Either way the caller must have filled in the size fields first.
bool EnumDeviceInterface(DeviceInfoSet set, DeviceInfo* info, const Guid& interfaceClass,
                         uint32_t memberIndex, DeviceInterface* iface) {
  Checkpoint();
  std::shared_ptr<DeviceListObject> list = ListOf(set);
  if (!list) return Fail(err::kInvalidHandle);
  if (iface == nullptr) return Fail(err::kInvalidParameter);
  if (iface->size != kDeviceInterfaceRecordSize) return Fail(kErrorInvalidUserBuffer);
  InterfaceClass cls = sim::kUsbDevicesClass;
  const bool known = ClassOfGuid(interfaceClass, &cls);
  std::shared_ptr<Device> device;
  if (info != nullptr) {
    if (info->size != kDeviceInfoRecordSize) return Fail(kErrorInvalidUserBuffer);
    InfoRecord record;
    std::memcpy(&record, info->storage, sizeof record);
    if (record.reserved != SetSerial(set)) return Fail(err::kInvalidParameter);
    device = DeviceInList(*list, record.devInst);
    if (!device) return Fail(err::kInvalidParameter);
    // One interface per class and device.
    if (!known || memberIndex != 0 || device->paths[ClassIndex(cls)].empty()) {
      return Fail(err::kNoMoreItems);
    }
  } else {
    // Without a device: the member index counts the set's interfaces of the class.
    uint32_t seen = 0;
    for (const auto& d : list->devices) {
      if (!known || d->paths[ClassIndex(cls)].empty()) continue;
      // Devices without the class were skipped above and do not count: if the first of three lacks
      // it, index 1 means the third.
      if (seen++ == memberIndex) {
        device = d;
        break;
      }
    }
    if (!device) return Fail(err::kNoMoreItems);
  }
  uint32_t flags = 0;
  {
    // Presence is read now and not taken from the snapshot, so a device unplugged since then is
    // still enumerated, but with flags 0.
    std::shared_lock<std::shared_mutex> guard(MachineLock());
    if (device->present && !device->removed) flags = kInterfaceActive;
  }
  const InterfaceRecord record{GuidOfClass(cls), flags, device->id};
  std::memcpy(iface->storage, &record, sizeof record);
  return true;
}

// Usually called twice: first with a null detail and size 0 to learn the required size, then with
// a buffer whose size field is set. The order of the checks decides which error a caller sees.
bool GetDeviceInterfaceDetail(DeviceInfoSet set, DeviceInterface* iface, void* detail,
                              uint32_t detailSize, uint32_t* requiredSize) {
  Checkpoint();
  std::shared_ptr<DeviceListObject> list = ListOf(set);
  if (!list) return Fail(err::kInvalidHandle);
  if (iface == nullptr) return Fail(err::kInvalidParameter);
  if (iface->size != kDeviceInterfaceRecordSize) return Fail(kErrorInvalidUserBuffer);
  InterfaceRecord record;
  std::memcpy(&record, iface->storage, sizeof record);
  InterfaceClass cls = sim::kUsbDevicesClass;
  std::shared_ptr<Device> device = DeviceInList(*list, record.reserved);
  if (!device || !ClassOfGuid(record.classGuid, &cls) || device->paths[ClassIndex(cls)].empty()) {
    return Fail(err::kInvalidParameter);
  }
  const std::string& path = device->paths[ClassIndex(cls)];
  // Offset, path and terminating zero: a path of 60 characters needs 65 bytes.
  const uint32_t needed = kDetailPathOffset + static_cast<uint32_t>(path.size()) + 1;
  // Written before the buffer checks, so the caller gets the size even though the sizing call
  // fails.
  if (requiredSize != nullptr) *requiredSize = needed;
  if (detail == nullptr) {
    return Fail(detailSize == 0 ? err::kInsufficientBuffer : kErrorInvalidUserBuffer);
  }
  uint32_t sizeField = 0;
  // The size field is read only when the buffer can hold it; otherwise it stays 0 and is rejected
  // below.
  if (detailSize >= sizeof sizeField) std::memcpy(&sizeField, detail, sizeof sizeField);
  if (detailSize < kDeviceDetailSizeField || sizeField != kDeviceDetailSizeField) {
    return Fail(kErrorInvalidUserBuffer);
  }
  if (detailSize < needed) return Fail(err::kInsufficientBuffer);
  {
    // Reached only with a buffer that is large enough, so a sizing call does not use up an
    // injected fault.
    DeviceMachine& m = Devices();
    std::lock_guard<std::shared_mutex> guard(MachineLock());
    if (m.detailFaults > 0) {
      --m.detailFaults;
      return Fail(m.detailError);
    }
  }
  // Copies the terminating zero too and leaves the caller's size field untouched.
  std::memcpy(static_cast<char*>(detail) + kDetailPathOffset, path.c_str(), path.size() + 1);
  return true;
}

const char* DeviceDetailPath(const void* detail) {
  return static_cast<const char*>(detail) + kDetailPathOffset;
}

bool DestroyDeviceInfoSet(DeviceInfoSet set) {
  Checkpoint();
  // Checks the kind before removing, so a handle to some other object is refused and stays open.
  if (!ListOf(set)) return Fail(err::kInvalidHandle);
  std::shared_ptr<Object> object = RemoveHandle(reinterpret_cast<Handle>(set));
  if (object) object->HandleClosed();
  return true;
}

}  // namespace plat
