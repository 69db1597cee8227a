// Devices: the device-interface enumeration of SetupAPI, device I/O control,
// and the asynchronous read of a pipe with its completion record. Device and
// pipe opens, synchronous writes and closes go through files.h and kernel.h
// (OpenPath, WriteToFile, CloseObject).
#pragma once

#include "platform/types.h"

namespace plat {

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
inline bool operator==(const Guid& a, const Guid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.data4[i] != b.data4[i]) return false;
  }
  return true;
}

// All devices on the USB: {a5dcbf10-6530-11d2-901f-00c04fb951ed}.
constexpr Guid kGuidUsbDevices = {0xa5dcbf10, 0x6530, 0x11d2,
                                  {0x90, 0x1f, 0x00, 0xc0, 0x4f, 0xb9, 0x51, 0xed}};
// The USB printing class: {28d78fad-5a12-11d1-ae5b-0000f803a8c2}.
constexpr Guid kGuidUsbPrinting = {0x28d78fad, 0x5a12, 0x11d1,
                                   {0xae, 0x5b, 0x00, 0x00, 0xf8, 0x03, 0xa8, 0xc2}};

constexpr uint32_t kDigcfPresent = 0x02;
constexpr uint32_t kDigcfDeviceInterface = 0x10;

// A set of device information records (SetupDiGetClassDevs).
struct DeviceInfoSetTag;
using DeviceInfoSet = DeviceInfoSetTag*;

// One device information record; opaque to the module.
struct DeviceInfo {
  uint32_t size;  // the platform's record size, set by the caller (28 on 32-bit Windows)
  uint8_t storage[60];
};
// One device interface record; opaque to the module.
struct DeviceInterface {
  uint32_t size;  // the platform's record size, set by the caller (28 on 32-bit Windows)
  uint8_t storage[60];
};

constexpr uint32_t kDeviceInfoRecordSize = 28;
constexpr uint32_t kDeviceInterfaceRecordSize = 28;

// Null (and LastError) when the set could not be obtained.
DeviceInfoSet GetClassDevices(const Guid& interfaceClass, uint32_t flags);
// False with LastError 259 after the last record.
bool EnumDeviceInfo(DeviceInfoSet set, uint32_t index, DeviceInfo* info);
bool EnumDeviceInterface(DeviceInfoSet set, DeviceInfo* info, const Guid& interfaceClass,
                         uint32_t memberIndex, DeviceInterface* iface);
// The interface's device path. Asked once with no buffer it reports the
// required size of the detail record; the second call fills `detail`, a
// buffer of that size, whose first four bytes the caller sets to the
// platform's detail size field value (5 on 32-bit Windows) and whose device
// path starts at DeviceDetailPath(detail).
bool GetDeviceInterfaceDetail(DeviceInfoSet set, DeviceInterface* iface, void* detail,
                              uint32_t detailSize, uint32_t* requiredSize);
constexpr uint32_t kDeviceDetailSizeField = 5;
const char* DeviceDetailPath(const void* detail);
bool DestroyDeviceInfoSet(DeviceInfoSet set);

// Device I/O control, synchronous (no overlapped record).
bool DeviceControl(Handle device, uint32_t code, void* in, uint32_t inSize, void* out,
                   uint32_t outSize, uint32_t* bytesReturned);

// The completion record of one asynchronous read, with its event.
//
// A read's completion routine is queued to the thread that started the read,
// also for a read that was cancelled, and runs inside one of that thread's
// alertable waits. The status in the record becomes final before that, and
// the system reads the record (status and byte count) again when the routine
// runs. So the record and the buffer must stay in place until `routineDone`
// is set, not merely until the status is final.
struct AsyncRead {
  alignas(8) uint8_t storage[32];  // the platform's overlapped record (first member)
  Handle event;                    // manual-reset event; ReadFileEx itself leaves it alone
  bool routineDone;                // set by this read's completion routine
};
void PrepareAsyncRead(AsyncRead* read, Handle event);  // offset 0, the event, not done
// ReadFileEx with the platform's completion routine, which sets the record's
// routineDone and does nothing else. True when the read was started (it may
// complete later); false with LastError (997 pending, 23, ...).
bool StartAsyncRead(Handle file, void* buffer, uint32_t size, AsyncRead* read);
// GetOverlappedResult; with wait, blocks until the read is done (its status
// final; its completion routine may still be queued).
bool GetAsyncReadResult(Handle file, AsyncRead* read, uint32_t* transferred, bool wait);
// Cancels the calling thread's outstanding reads on the file.
bool CancelPendingIo(Handle file);

}  // namespace plat
