// Devices on Windows: the SetupAPI device-interface enumeration, device I/O
// control and the asynchronous pipe read with its overlapped record.
#include "platform/devices.h"

#include <windows.h>
// after windows.h, which it needs
#include <setupapi.h>

#include <cstddef>
#include <cstring>

namespace plat {
namespace {

static_assert(sizeof(Guid) == sizeof(GUID), "Guid has the layout of GUID");
static_assert(sizeof(SP_DEVINFO_DATA) == kDeviceInfoRecordSize, "device information record");
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == kDeviceInterfaceRecordSize,
              "device interface record");
static_assert(sizeof(SP_DEVINFO_DATA) <= sizeof(DeviceInfo), "DeviceInfo holds the record");
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) <= sizeof(DeviceInterface),
              "DeviceInterface holds the record");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == kDeviceDetailSizeField,
              "detail record size field");
static_assert(sizeof(OVERLAPPED) <= sizeof(AsyncRead::storage), "AsyncRead holds OVERLAPPED");
static_assert(alignof(OVERLAPPED) <= 8, "AsyncRead storage is aligned for OVERLAPPED");
static_assert(offsetof(AsyncRead, storage) == 0, "the OVERLAPPED starts the AsyncRead");

GUID NativeGuid(const Guid& g) {
  GUID native;
  std::memcpy(&native, &g, sizeof native);
  return native;
}

HDEVINFO NativeSet(DeviceInfoSet set) { return reinterpret_cast<HDEVINFO>(set); }

OVERLAPPED* Overlapped(AsyncRead* read) { return reinterpret_cast<OVERLAPPED*>(read->storage); }

// Runs on the reading thread in one of its alertable waits, after the system
// has read the record for it. The results are fetched with
// GetOverlappedResult; the routine only tells the reader that the system is
// done with the record and the buffer. The record pointer it is given is the
// OVERLAPPED that starts the AsyncRead.
VOID CALLBACK ReadCompleted(DWORD, DWORD, LPOVERLAPPED overlapped) {
  reinterpret_cast<AsyncRead*>(overlapped)->routineDone = true;
}

}  // namespace

DeviceInfoSet GetClassDevices(const Guid& interfaceClass, uint32_t flags) {
  const GUID guid = NativeGuid(interfaceClass);
  const HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, flags);
  if (set == INVALID_HANDLE_VALUE) return nullptr;
  return reinterpret_cast<DeviceInfoSet>(set);
}

bool EnumDeviceInfo(DeviceInfoSet set, uint32_t index, DeviceInfo* info) {
  return SetupDiEnumDeviceInfo(NativeSet(set), index, reinterpret_cast<SP_DEVINFO_DATA*>(info)) !=
         FALSE;
}

bool EnumDeviceInterface(DeviceInfoSet set, DeviceInfo* info, const Guid& interfaceClass,
                         uint32_t memberIndex, DeviceInterface* iface) {
  const GUID guid = NativeGuid(interfaceClass);
  return SetupDiEnumDeviceInterfaces(NativeSet(set), reinterpret_cast<SP_DEVINFO_DATA*>(info),
                                     &guid, memberIndex,
                                     reinterpret_cast<SP_DEVICE_INTERFACE_DATA*>(iface)) != FALSE;
}

bool GetDeviceInterfaceDetail(DeviceInfoSet set, DeviceInterface* iface, void* detail,
                              uint32_t detailSize, uint32_t* requiredSize) {
  DWORD required = 0;
  const BOOL ok = SetupDiGetDeviceInterfaceDetailA(
      NativeSet(set), reinterpret_cast<SP_DEVICE_INTERFACE_DATA*>(iface),
      static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(detail), detailSize, &required, nullptr);
  if (requiredSize != nullptr) *requiredSize = required;
  return ok != FALSE;
}

const char* DeviceDetailPath(const void* detail) {
  return static_cast<const char*>(detail) + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
}

bool DestroyDeviceInfoSet(DeviceInfoSet set) {
  return SetupDiDestroyDeviceInfoList(NativeSet(set)) != FALSE;
}

bool DeviceControl(Handle device, uint32_t code, void* in, uint32_t inSize, void* out,
                   uint32_t outSize, uint32_t* bytesReturned) {
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(static_cast<HANDLE>(device), code, in, inSize, out, outSize,
                                  &returned, nullptr);
  if (bytesReturned != nullptr) *bytesReturned = returned;
  return ok != FALSE;
}

void PrepareAsyncRead(AsyncRead* read, Handle event) {
  std::memset(read->storage, 0, sizeof read->storage);
  Overlapped(read)->hEvent = static_cast<HANDLE>(event);
  read->event = event;
  read->routineDone = false;
}

bool StartAsyncRead(Handle file, void* buffer, uint32_t size, AsyncRead* read) {
  return ReadFileEx(static_cast<HANDLE>(file), buffer, size, Overlapped(read), &ReadCompleted) !=
         FALSE;
}

bool GetAsyncReadResult(Handle file, AsyncRead* read, uint32_t* transferred, bool wait) {
  OVERLAPPED* overlapped = Overlapped(read);
  if (wait) {
    // ReadFileEx leaves the record's event alone, so a wait on it could last
    // for ever. The system fills the status word before it queues the
    // completion routine; an alertable pause lets that routine run.
    const volatile ULONG_PTR* status = &overlapped->Internal;
    while (*status == STATUS_PENDING) SleepEx(1, TRUE);
  }
  DWORD done = 0;
  const BOOL ok = GetOverlappedResult(static_cast<HANDLE>(file), overlapped, &done, FALSE);
  if (transferred != nullptr) *transferred = done;
  return ok != FALSE;
}

bool CancelPendingIo(Handle file) { return CancelIo(static_cast<HANDLE>(file)) != FALSE; }

}  // namespace plat
