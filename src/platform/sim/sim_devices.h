// Simulated USB devices: the device tree with what the operating system writes
// to the registry for it, the printer device files (control requests, the bulk
// pipes \PIPE00 and \PIPE01), the SetupAPI walk, fault injection and a record
// of every open and close. For tests, the demo tool and benchmarks.
//
// Usage:
//
//   sim::DeviceId p = sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "AB12CD",
//                                 "MFG:Quenrix;CMD:QNPAP;MODEL:Laser 5;"));
//   sim::InterfacePath(p, sim::kPrintingClass)
//       // "\\?\usb#vid_1234&pid_0042#AB12CD#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}"
//   sim::PlugIn(sim::StorageSpec(0x0781, 0x5567, "4C53"));   // refused by the filter
//   sim::QueueIn(p, {0xA5, 0x00, 0x05, 0x00, 0x10});        // \PIPE01 delivers these
//   sim::QueueInChunks(p, {{1, 2, 3}, {4, 5}}, 1500);       // two transfers, 1.5 s later
//   ... the module runs ...
//   sim::PipeOutWrites(p);       // every write to \PIPE00, one entry per write
//   sim::DeviceOpenLog();        // every open and close of a device path
//   EXPECT_EQ(sim::OpenDeviceHandleCount(), 0u);
//   sim::Unplug(p); sim::Replug(p);
//
// What a plug-in writes (all under HKLM; paths from EnumKeyPath and
// InterfaceKeyPath):
//   SYSTEM\CurrentControlSet\Enum\USB\Vid_vvvv&Pid_pppp\<instance>
//       HardwareID, Service, LowerFilters (when the device has them)
//       Control\ActiveService (while plugged, when the device has one)
//   SYSTEM\CurrentControlSet\Control\DeviceClasses\{class}\##?#<path after \\?\>
//       DeviceInstance, Control\ReferenceCount (1 plugged, 0 not)
//       #\SymbolicLink = the interface path
//       #\Control\Linked = 1 while plugged, 0 after unplug
//       #\Device Parameters (printing class only): Port Number, Base Name, VID&PID
// Unplug deletes the Control key of the instance, sets Linked and the
// reference count to 0, takes the device out of the walk, makes opens fail with
// 2 and every operation on a handle opened before fail with 1167
// (ERROR_DEVICE_NOT_CONNECTED); a pending read completes with 1167. Replug
// writes the keys again; handles from before stay dead, as on Windows.
//
// Device files. Both interface paths of a device (all-USB class and printing
// class) reach the same device. The bare path is the control pipe: it answers
// DeviceControl 0x220034 (device ID: 2-byte big-endian length counting itself,
// then the text), 0x220000 (device descriptor), 0x220020 (the serial number's
// string descriptor: the request does not say which index is meant), 0x22001C
// and 0x220018 (succeed, input recorded). A reply longer than the output buffer
// is cut to it. The path + "\PIPE00" takes writes, the path + "\PIPE01" reads.
// Requests on the wrong kind of handle fail with 1 (ERROR_INVALID_FUNCTION),
// a write without write access or a read without read access with 5.
//
// Reads (StartAsyncRead, the seam's ReadFileEx) behave as on Windows, checked
// under Wine: the read starts (true), completes when queued bytes are there
// (at most the requested size, never more than one queued chunk): its bytes
// and the record's final status and count are written at that moment, from
// whichever thread completes it. Then its completion routine is queued to the
// thread that started it and runs in that thread's next alertable wait, which
// returns 192. When the routine runs, the system's wrapper reads the record's
// status and count, and the routine sets the record's routineDone: the record
// is touched after its status became final, so a record released before its
// routine ran shows under AddressSanitizer. Windows does NOT set the record's
// event for ReadFileEx. GetAsyncReadResult with wait blocks until the read is
// done, running the thread's completion routines meanwhile, as the Windows
// backend does (GetOverlappedResult itself would wait for the event that
// nobody sets). A cancelled read (CancelPendingIo, or the pipe closed)
// completes with 995 at once and its completion routine is queued too: the
// next alertable wait of that thread returns 192 at once, whatever a new read
// is doing. QueueInAtCancel models a transfer that ends just as its read's
// wait times out: the next cancel finds the read completed with those bytes.
// SetReadCompletionSignalsEvent(true) also signals the event at completion
// (alertable waits then return 0; the result and the routine may follow a
// moment later). A read of a thread that ends, or is ended by force, is
// dropped: its record and buffer are never touched again, its routine never
// runs.
// With nothing queued a wait on the event times out on the simulated clock.
// On Windows a ReadFileEx on a handle opened without FILE_FLAG_OVERLAPPED
// blocks until the read completes; SetSynchronousPlainReads(true) does that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace sim {

using DeviceId = uint32_t;  // 0: no device
constexpr DeviceId kNoDevice = 0;

// Device interface classes (bits of UsbDeviceSpec::classes).
enum InterfaceClass : uint32_t {
  kUsbDevicesClass = 1,  // {a5dcbf10-6530-11d2-901f-00c04fb951ed}
  kPrintingClass = 2,    // {28d78fad-5a12-11d1-ae5b-0000f803a8c2}
};

struct UsbDeviceSpec {
  uint16_t vid = 0;
  uint16_t pid = 0;
  // The USB serial number (string descriptor at the descriptor's serial
  // index). Empty: the device has none (serial index 0).
  std::string serial;
  // The device instance id: the Enum key name and the instance part of the
  // interface paths. Empty: the serial number, or for a device without one an
  // id of the form "6&2a1b3c4d&0&1" as Windows makes them.
  std::string instance;
  // Written before the instance in the interface paths only, e.g. "Inst_" or
  // "inst_" for the form that marks a device without a serial number.
  std::string instancePrefix;
  uint32_t classes = kUsbDevicesClass | kPrintingClass;
  // "\\?\USB#VID_1234&PID_0042#..." as current Windows spells symbolic links,
  // instead of "\\?\usb#vid_1234&pid_0042#...".
  bool upperCaseMarkers = false;

  std::optional<std::string> activeService;              // Control\ActiveService
  std::optional<std::vector<std::string>> lowerFilters;  // LowerFilters (REG_MULTI_SZ)
  std::optional<std::string> service;                    // Service

  // The IEEE 1284 device ID text. None: request 0x220034 fails with 1.
  std::optional<std::string> deviceId;
  // Raw reply to 0x220034 in place of the one built from deviceId (short
  // replies, lying length fields: see DeviceIdReply()).
  std::optional<std::vector<uint8_t>> deviceIdReply;
  // Raw reply to 0x220000. Empty: 18 bytes built from vid and pid, serial
  // index (byte 16) 3 when the device has a serial number, else 0.
  std::vector<uint8_t> deviceDescriptor;
  // String descriptors by index; the serial number's is built when absent.
  std::map<uint8_t, std::vector<uint8_t>> stringDescriptors;
  // Raw reply to 0x220020 in place of the descriptor at the serial index.
  std::optional<std::vector<uint8_t>> stringDescriptorReply;

  // Device Parameters of the printing-class interface.
  uint32_t portNumber = 0;                      // "Port Number"; 0: the lowest one free
  std::optional<std::string> baseName = "USB";  // "Base Name"
  bool vidPidValue = false;                     // a "VID&PID" value
};

// A USB printer: both interface classes, ActiveService and Service "usbprint".
UsbDeviceSpec PrinterSpec(uint16_t vid, uint16_t pid, const std::string& serial,
                          const std::string& deviceId);
// Other devices, all-USB class only, opening successfully if ever opened.
UsbDeviceSpec StorageSpec(uint16_t vid, uint16_t pid, const std::string& serial);  // USBSTOR
UsbDeviceSpec ScannerSpec(uint16_t vid, uint16_t pid, const std::string& serial);  // USBSCAN
enum class FaxMarker { LowerFilters, Service };  // LowerFilters WINACUSB / Service "USBMODEM"
UsbDeviceSpec FaxModemSpec(uint16_t vid, uint16_t pid, const std::string& serial,
                           FaxMarker marker);

// Raw replies. DeviceIdReply: the length field (default: 2 + text length,
// big-endian) and the text. StringDescriptor: bLength (default 2 + 2 * n),
// type 3, the text as UTF-16LE.
std::vector<uint8_t> DeviceIdReply(const std::string& text,
                                   std::optional<uint16_t> lengthField = std::nullopt);
std::vector<uint8_t> StringDescriptor(const std::string& text,
                                      std::optional<uint8_t> length = std::nullopt);

// ---------------------------------------------------------------- the tree

// Plugs a new device in (it goes last in the walk). Ids count from 1 after
// sim::Reset(), which removes every device.
DeviceId PlugIn(const UsbDeviceSpec& spec);
bool Unplug(DeviceId id);
// Plugs the device in again, with the same instance, paths, port number and
// place in the walk.
bool Replug(DeviceId id);
bool IsPlugged(DeviceId id);
// The device as plugged in (instance, descriptor, port number filled in).
std::optional<UsbDeviceSpec> DeviceSpec(DeviceId id);
// Empty when the device has no interface of the class.
std::string InterfacePath(DeviceId id, InterfaceClass cls);
std::string EnumKeyPath(DeviceId id);
std::string InterfaceKeyPath(DeviceId id, InterfaceClass cls);

// ---------------------------------------------------------------- pipes

// Every write to \PIPE00, in order, one entry per write; and all bytes joined.
std::vector<std::vector<uint8_t>> PipeOutWrites(DeviceId id);
std::vector<uint8_t> PipeOutBytes(DeviceId id);
void ClearPipeOut(DeviceId id);
// Called on the writing thread after every write to \PIPE00 that succeeded,
// with no lock of the machine held (a virtual printer answers from here).
void SetPipeOutListener(DeviceId id, std::function<void(const std::vector<uint8_t>&)> listener);

// Bytes for \PIPE01. Each chunk is one bulk transfer: a read takes at most the
// requested size from the front chunk and never joins two chunks; an empty
// chunk completes one read with 0 bytes. The chunks become available after
// `afterMs` virtual milliseconds, then one every `gapMs`. Bytes for a device
// that is not plugged in are dropped; an unplug drops what was queued.
void QueueIn(DeviceId id, std::vector<uint8_t> bytes, uint32_t afterMs = 0);
void QueueInChunks(DeviceId id, std::vector<std::vector<uint8_t>> chunks, uint32_t afterMs = 0,
                   uint32_t gapMs = 0);
// Bytes that come just as a read is cancelled: the next CancelPendingIo that
// finds a read of the calling thread pending on the device completes it with
// them (at most the read's size; the rest is dropped) instead of cancelling it.
void QueueInAtCancel(DeviceId id, std::vector<uint8_t> bytes);
size_t QueuedInBytes(DeviceId id);     // not yet delivered, due or not
size_t PendingReadCount(DeviceId id);  // reads started and not completed

// ---------------------------------------------------------------- faults

enum class Pipe { Control, Out, In, Any };
// The next `count` opens of the device's paths for that pipe fail with `error`.
void FailOpens(DeviceId id, Pipe pipe, int count, uint32_t error = plat::err::kGenFailure);
// From now on until the faults are cleared: of the opens for that pipe,
// numbered 0, 1, 2, ..., each whose number modulo `period` is `failing` fails
// (a device whose probe opens succeed while a later open of the same pipe
// fails, again and again).
void FailOpensInCycle(DeviceId id, Pipe pipe, int period, int failing,
                      uint32_t error = plat::err::kGenFailure);
void FailWrites(DeviceId id, int count, uint32_t error = plat::err::kGenFailure);
// The next `count` reads fail: AtStart, StartAsyncRead returns false with the
// error (997 starts the read all the same, as a pending read); AtCompletion,
// the read starts and completes at once with the error.
enum class ReadFailure { AtStart, AtCompletion };
void FailReadsWith(DeviceId id, uint32_t error, int count,
                   ReadFailure where = ReadFailure::AtStart);
// The next `count` control requests with this code fail with `error`.
void FailControl(DeviceId id, uint32_t code, int count, uint32_t error = plat::err::kGenFailure);
// Unplugs the device as the (skip + 1)-th operation of the kind starts on it;
// that operation then fails as on an unplugged device.
enum class DeviceOp { Open, Control, Write, Read };
void UnplugAt(DeviceId id, DeviceOp op, int skip = 0);
// Unplugs the device after `afterMs` virtual milliseconds.
void UnplugAfterMs(DeviceId id, uint32_t afterMs);
// Clears the injected faults of the device.
void ClearDeviceFaults(DeviceId id);

// The SetupAPI walk. Class devices: the next `count` calls fail. Device info:
// the next `count` calls for that index fail (the record is not touched).
// Interface detail: the next `count` calls that would fill a buffer fail.
void FailClassDevices(int count, uint32_t error = plat::err::kGenFailure);
void FailEnumDeviceInfo(uint32_t index, uint32_t error, int count = 1);
void FailInterfaceDetail(int count, uint32_t error = plat::err::kGenFailure);

// Read behaviour (see the top of this file); both false after sim::Reset().
void SetReadCompletionSignalsEvent(bool signal);
void SetSynchronousPlainReads(bool synchronous);

// ---------------------------------------------------------------- records

enum class DeviceEvent { Open, Close };
struct DeviceOpenRecord {
  DeviceEvent event;
  uint64_t openId;   // the same for an open and its close; 0 for a failed open
  DeviceId device;   // kNoDevice for a path that names no device
  Pipe pipe;         // Control, Out or In; Any for a path that names no pipe
  std::string path;  // as passed to the open
  uint32_t access;
  uint32_t shareMode;
  uint32_t disposition;
  uint32_t flags;
  bool opened;       // open: it succeeded; close: always true
  uint32_t error;    // the error of a failed open
  uint32_t thread;   // plat::CurrentThreadId() of the caller
  uint32_t tick;     // plat::TickCount() at the event
};
// Every open of a device path (\\?\usb#...) and every close of such a handle.
std::vector<DeviceOpenRecord> DeviceOpenLog();
void ClearDeviceOpenLog();
// Device handles open now (all devices, or one).
size_t OpenDeviceHandleCount();
size_t OpenDeviceHandleCount(DeviceId id);

struct ControlRecord {
  uint32_t code;
  std::vector<uint8_t> input;
  uint32_t outSize;
  bool ok;
  uint32_t error;
  uint32_t thread;
};
// Every control request made on the device, failed ones included.
std::vector<ControlRecord> ControlRequests(DeviceId id);

}  // namespace sim
