// The simulated USB devices as the module meets them: the registry keys the
// operating system writes on plug-in and unplug, the SetupAPI walk, the
// control requests, the bulk pipes with their chunking, the asynchronous read
// outcomes on the scaled clock, faults, and the record of opens and closes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_devices.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kReadWrite = plat::kGenericRead | plat::kGenericWrite;
// The text is 36 characters long, so the device ID reply built from it in the control request test
// carries the length 38, the two length bytes included.
const char* const kPrinterId = "MFG:Quenrix;CMD:QNPAP;MODEL:Laser 5;";
const std::string kPrintingKey =
    "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";

// A handle closed at the end of the test.
class Owned {
 public:
  // Takes over the handle. The invalid default makes an empty owner whose Close does nothing.
  explicit Owned(plat::Handle h = plat::kInvalidHandle) : h_(h) {}
  ~Owned() { Close(); }
  // Copies are deleted because two owners of one handle would close it twice.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  plat::Handle get() const { return h_; }
  bool valid() const { return plat::IsValid(h_); }
  // May be called early, as some tests do to see what closing causes. Setting the handle to
  // invalid turns the destructor's later call into a no-op.
  void Close() {
    if (plat::IsValid(h_)) plat::CloseObject(h_);
    h_ = plat::kInvalidHandle;
  }

 private:
  plat::Handle h_;
};

// Returns a bare handle, so the caller must wrap it in Owned or expect the open to fail. A path
// without a suffix opens the control pipe; "\\PIPE00" and "\\PIPE01" select the write and read
// pipes. The flags argument is 0, so the pipes are opened without the overlapped flag, which
// ReadBehaviourOptions depends on.
plat::Handle OpenDevice(const std::string& path, uint32_t access = kReadWrite) {
  return plat::OpenPath(path.c_str(), access, plat::kFileShareRead | plat::kFileShareWrite,
                        nullptr, plat::kOpenExisting, 0, nullptr);
}

// One read's event, record and buffer.
struct Read {
  // The buffer starts as zeros so that a test can tell bytes a read filled in from bytes it left
  // alone. The record's address is handed out here; since Owned cannot be copied, neither can
  // Read, and that address stays good for the object's life.
  explicit Read(uint32_t size) : event(plat::CreateEventObject(true, false)), buffer(size, 0) {
    plat::PrepareAsyncRead(&record, event.get());
  }
  // The read keeps using the buffer and the record after this returns. Both must outlive the read
  // and its completion routine, so a test runs the queued routine before its Read leaves scope.
  bool Start(plat::Handle pipe) {
    return plat::StartAsyncRead(pipe, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                &record);
  }
  // The result without waiting: true with the count, or false with the error.
  bool Result(plat::Handle pipe, uint32_t* count) {
    return plat::GetAsyncReadResult(pipe, &record, count, false);
  }
  // Declared before the record and the buffer, so it exists before the constructor body passes its
  // handle on, and it is closed last.
  Owned event;
  plat::AsyncRead record{};
  Bytes buffer;
};

// Runs the completion routines still queued to this thread, so that none
// reaches another test's alertable wait.
void RunQueuedRoutines() {
  // Nothing signals this private event, so the wait below can end only through a queued routine or
  // the zero timeout.
  Owned event(plat::CreateEventObject(true, false));
  // Repeats until a wait reports something other than a completion. The timeout of 0 keeps this
  // from blocking when the queue is empty.
  while (plat::WaitForObjectAlertable(event.get(), 0) == plat::kWaitIoCompletion) {
  }
}

// Gives each test a freshly reset simulation and checks afterwards that the test closed what it
// opened. Device handles must be back at zero, while device lists are compared with the count
// taken at the start.
class SimDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes the framework skip the test body, so no test runs on state left
    // by another.
    ASSERT_TRUE(sim::Reset());
    sim::SetTimeScale(100);
    // Routines left queued on this thread by an earlier test would otherwise end this test's first
    // alertable wait too soon.
    RunQueuedRoutines();
    // Lists left open by threads that other tests ended by force stay open,
    // as they would on Windows: only this test's own count.
    listsBefore_ = sim::OpenHandleCount(sim::Kind::DeviceList);
  }
  // Runs after the test body's locals are destroyed, so a handle still counted was really left
  // open. The counts are read before the last Reset, because Reset removes the devices and could
  // hide a leak.
  void TearDown() override {
    RunQueuedRoutines();
    EXPECT_EQ(sim::OpenDeviceHandleCount(), 0u);
    EXPECT_EQ(sim::OpenHandleCount(sim::Kind::DeviceList), listsBefore_);
    sim::Reset();
  }
  size_t listsBefore_ = 0;

  // Vendor and product numbers are fixed, so two printers in one test differ only by serial and
  // need different ones to get different paths.
  sim::DeviceId Printer(const std::string& serial = "AB12CD") {
    return sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, serial, kPrinterId));
  }
  // The result is the bare interface path, to which tests add a pipe suffix. It is an empty string
  // for a device that has no printing interface.
  static std::string PrinterPath(sim::DeviceId id) {
    return sim::InterfacePath(id, sim::kPrintingClass);
  }
};

// ---------------------------------------------------------------- tree and registry

TEST_F(SimDevices, PlugInWritesTheKeysTheModuleReads) {
  const sim::DeviceId p = Printer();
  const std::string path = PrinterPath(p);
  // The numbers are written as four hex digits with leading zeros, so product 0x0042 becomes
  // pid_0042. The serial keeps its case, and the class GUID ends the path.
  EXPECT_EQ(path, "\\\\?\\usb#vid_1234&pid_0042#AB12CD#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}");
  // The same device is also listed under the general USB class. Only the GUID at the end differs.
  EXPECT_EQ(sim::InterfacePath(p, sim::kUsbDevicesClass),
            "\\\\?\\usb#vid_1234&pid_0042#AB12CD#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");

  const std::string enumKey = "SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_1234&Pid_0042\\AB12CD";
  EXPECT_EQ(sim::EnumKeyPath(p), enumKey);
  // ActiveService lies under the Control subkey, which goes away on unplug, while Service lies in
  // the instance key, which stays.
  EXPECT_EQ(sim::RegGetString(enumKey + "\\Control", "ActiveService"), "usbprint");
  EXPECT_EQ(sim::RegGetString(enumKey, "Service"), "usbprint");
  // Found the way the filter finds it: upper-case hex digits in the key name.
  EXPECT_TRUE(sim::KeyExists("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_0042\\AB12CD"));

  const std::string iface = sim::InterfaceKeyPath(p, sim::kPrintingClass);
  // The key name is the interface path with its backslashes turned into '#', so the leading
  // "\\\\?\\" becomes "##?#".
  EXPECT_EQ(iface, kPrintingKey + "\\##?#usb#vid_1234&pid_0042#AB12CD#"
                                  "{28d78fad-5a12-11d1-ae5b-0000f803a8c2}");
  EXPECT_EQ(sim::RegSubkeys(kPrintingKey).size(), 1u);
  uint32_t port = 0, linked = 0;
  // The values sit below a further subkey named "#": the port data in Device Parameters, and the
  // Linked flag in Control.
  EXPECT_TRUE(sim::RegGetDword(iface + "\\#\\Device Parameters", "Port Number", &port));
  EXPECT_EQ(port, 1u);
  EXPECT_EQ(sim::RegGetString(iface + "\\#\\Device Parameters", "Base Name"), "USB");
  // This value must be absent; a null type and data pointer turn the call into a plain test for
  // existence.
  EXPECT_FALSE(sim::RegGetValue(iface + "\\#\\Device Parameters", "VID&PID", nullptr, nullptr));
  EXPECT_TRUE(sim::RegGetDword(iface + "\\#\\Control", "Linked", &linked));
  EXPECT_EQ(linked, 1u);
  EXPECT_EQ(sim::RegGetString(iface + "\\#", "SymbolicLink"), path);

  // A second printer takes the next free port number.
  const sim::DeviceId q = Printer("ZZ9");
  // The variable still holds 1 from the first printer, so a failed read has to stop the test
  // before the comparison.
  ASSERT_TRUE(sim::RegGetDword(sim::InterfaceKeyPath(q, sim::kPrintingClass) +
                                   "\\#\\Device Parameters",
                               "Port Number", &port));
  EXPECT_EQ(port, 2u);
}

TEST_F(SimDevices, PathFormsAndInstances) {
  // The serial mixes cases on purpose: the option raises "USB", "VID", "PID" and the hex digits,
  // so 0xab12 gives AB12, but must leave "K7q2" and the GUID as they are.
  sim::UsbDeviceSpec upper = sim::PrinterSpec(0xab12, 0x00cd, "K7q2", kPrinterId);
  upper.upperCaseMarkers = true;
  const sim::DeviceId u = sim::PlugIn(upper);
  EXPECT_EQ(PrinterPath(u), "\\\\?\\USB#VID_AB12&PID_00CD#K7q2#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}");
  EXPECT_EQ(sim::RegGetString(sim::InterfaceKeyPath(u, sim::kPrintingClass) + "\\#", "SymbolicLink"),
            PrinterPath(u));

  // Without a serial number: an instance id as Windows makes them, no serial index.
  const sim::DeviceId n = sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "", kPrinterId));
  // The instance id is made up at plug-in, so the test reads it back from the device's spec and
  // checks its form, not a fixed value.
  const std::string instance = sim::DeviceSpec(n)->instance;
  EXPECT_EQ(instance.substr(0, 2), "6&");
  EXPECT_NE(instance.find("&0&"), std::string::npos);
  EXPECT_NE(PrinterPath(n).find("#" + instance + "#"), std::string::npos);
  // Byte 16 of a USB device descriptor is the index of the serial number string; 0 says there is
  // none.
  EXPECT_EQ(sim::DeviceSpec(n)->deviceDescriptor.at(16), 0);

  // The "Inst_" form goes into the paths only, not into the Enum key.
  sim::UsbDeviceSpec inst = sim::PrinterSpec(0x1234, 0x0043, "", kPrinterId);
  inst.instancePrefix = "Inst_";
  const sim::DeviceId i = sim::PlugIn(inst);
  const std::string iInstance = sim::DeviceSpec(i)->instance;
  EXPECT_NE(PrinterPath(i).find("#Inst_" + iInstance + "#"), std::string::npos);
  EXPECT_TRUE(sim::KeyExists("SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_1234&Pid_0043\\" +
                             iInstance + "\\Control"));
}

TEST_F(SimDevices, OtherDevicesCarryWhatTheFilterLooksFor) {
  const sim::DeviceId storage = sim::PlugIn(sim::StorageSpec(0x0781, 0x5567, "4C53"));
  const sim::DeviceId scanner = sim::PlugIn(sim::ScannerSpec(0x04b8, 0x0110, "SC1"));
  // The two fax modems carry their marker in different places: the first in the LowerFilters
  // value, the second in the Service value, both in the instance key.
  const sim::DeviceId faxF = sim::PlugIn(sim::FaxModemSpec(0x0572, 0x1300, "F1", sim::FaxMarker::LowerFilters));
  const sim::DeviceId faxS = sim::PlugIn(sim::FaxModemSpec(0x0572, 0x1301, "F2", sim::FaxMarker::Service));

  EXPECT_EQ(sim::RegGetString(sim::EnumKeyPath(storage) + "\\Control", "ActiveService"), "USBSTOR");
  EXPECT_EQ(sim::RegGetString(sim::EnumKeyPath(scanner) + "\\Control", "ActiveService"), "usbscan");
  uint32_t type = 0;
  Bytes filters;
  ASSERT_TRUE(sim::RegGetValue(sim::EnumKeyPath(faxF), "LowerFilters", &type, &filters));
  EXPECT_EQ(type, plat::kRegMultiSz);
  // A multi-string value ends each string with a zero and the list with one more, hence "winacusb"
  // followed by two zeros.
  EXPECT_EQ(filters, (Bytes{'w', 'i', 'n', 'a', 'c', 'u', 's', 'b', 0, 0}));
  EXPECT_EQ(sim::RegGetString(sim::EnumKeyPath(faxS), "Service"), "usbmodem");

  // All-USB class only: no printing interface, nothing under its class key.
  for (sim::DeviceId id : {storage, scanner, faxF, faxS}) {
    EXPECT_EQ(sim::InterfacePath(id, sim::kPrintingClass), "");
    Owned h(OpenDevice(sim::InterfacePath(id, sim::kUsbDevicesClass)));
    EXPECT_TRUE(h.valid()) << id;
  }
  EXPECT_TRUE(sim::RegSubkeys(kPrintingKey).empty());
}

TEST_F(SimDevices, UnplugAndReplugAsWindowsDoes) {
  const sim::DeviceId p = Printer();
  const std::string path = PrinterPath(p);
  const std::string iface = sim::InterfaceKeyPath(p, sim::kPrintingClass);
  // Opened before the unplug and kept through the replug, to show that the handle stays tied to
  // the connection it was opened on.
  Owned before(OpenDevice(path + "\\PIPE00", plat::kGenericWrite));
  ASSERT_TRUE(before.valid());

  ASSERT_TRUE(sim::Unplug(p));
  // Starts at 1 so that a read that leaves it alone cannot pass for the expected 0.
  uint32_t linked = 1;
  // The interface key outlives the device and only its Linked value drops to 0. The existence of
  // the key therefore does not show that the printer is connected.
  EXPECT_TRUE(sim::RegGetDword(iface + "\\#\\Control", "Linked", &linked));
  EXPECT_EQ(linked, 0u);
  EXPECT_FALSE(sim::KeyExists(sim::EnumKeyPath(p) + "\\Control"));
  EXPECT_TRUE(sim::KeyExists(sim::EnumKeyPath(p)));
  // A new open fails as if the path did not exist, whereas the older handle below reports a device
  // that is not connected.
  EXPECT_FALSE(plat::IsValid(OpenDevice(path)));
  EXPECT_EQ(plat::LastError(), plat::err::kFileNotFound);
  uint32_t written = 1;
  EXPECT_FALSE(plat::WriteToFile(before.get(), "x", 1, &written));
  EXPECT_EQ(plat::LastError(), plat::err::kDeviceNotConnected);

  ASSERT_TRUE(sim::Replug(p));
  EXPECT_TRUE(sim::RegGetDword(iface + "\\#\\Control", "Linked", &linked));
  EXPECT_EQ(linked, 1u);
  EXPECT_EQ(sim::RegGetString(sim::EnumKeyPath(p) + "\\Control", "ActiveService"), "usbprint");
  // The path survives the round trip, so a path saved before the unplug can be opened again,
  // though only through a new handle.
  EXPECT_EQ(PrinterPath(p), path);
  Owned after(OpenDevice(path + "\\PIPE00", plat::kGenericWrite));
  EXPECT_TRUE(plat::WriteToFile(after.get(), "y", 1, &written));
  // A handle from before the unplug stays dead.
  EXPECT_FALSE(plat::WriteToFile(before.get(), "x", 1, &written));
  // Both writes of "x" through the old handle failed, and neither left a byte in the record.
  EXPECT_EQ(sim::PipeOutBytes(p), Bytes{'y'});
}

// ---------------------------------------------------------------- the walk

struct Walked {
  // Paths in the order in which the walk met the devices.
  std::vector<std::string> paths;
  // The error that ended the walk. It stays 0 when the device list could not be made at all, so
  // comparing it with kNoMoreItems also proves that there was a list.
  uint32_t endError = 0;
};

// Walks a class as SetupAPI callers do: list, device, interface, then detail in two calls, the
// first for the size and the second for the path. The list is destroyed on the way out, which the
// list count in TearDown relies on.
Walked Walk(const plat::Guid& cls) {
  Walked w;
  plat::DeviceInfoSet set = plat::GetClassDevices(cls, plat::kDigcfPresent | plat::kDigcfDeviceInterface);
  if (set == nullptr) return w;
  // The loop has no bound of its own. It ends at the first index for which EnumDeviceInfo fails,
  // whatever the reason.
  for (uint32_t i = 0;; ++i) {
    plat::DeviceInfo info{};
    // The caller must fill in the size before the call; WalkRecordsAndFaults shows a wrong one
    // being refused with error 1784.
    info.size = plat::kDeviceInfoRecordSize;
    if (!plat::EnumDeviceInfo(set, i, &info)) {
      // Read at once, before another platform call can replace the error.
      w.endError = plat::LastError();
      break;
    }
    plat::DeviceInterface iface{};
    iface.size = plat::kDeviceInterfaceRecordSize;
    // Asks for interface 0 only, and passes over a device that has none in this class.
    if (!plat::EnumDeviceInterface(set, &info, cls, 0, &iface)) continue;
    uint32_t needed = 0;
    // With no buffer the call is meant to fail; its use is to report the number of bytes needed.
    EXPECT_FALSE(plat::GetDeviceInterfaceDetail(set, &iface, nullptr, 0, &needed));
    EXPECT_EQ(plat::LastError(), plat::err::kInsufficientBuffer);
    std::vector<uint8_t> detail(needed, 0);
    const uint32_t sizeField = plat::kDeviceDetailSizeField;
    // The first four bytes must hold the fixed size of the record's header, not the length of the
    // whole buffer.
    std::memcpy(detail.data(), &sizeField, 4);
    // On failure the path is simply left out, so a test notices it through a missing entry in the
    // list.
    if (plat::GetDeviceInterfaceDetail(set, &iface, detail.data(), needed, &needed)) {
      w.paths.push_back(plat::DeviceDetailPath(detail.data()));
    }
  }
  EXPECT_TRUE(plat::DestroyDeviceInfoSet(set));
  return w;
}

TEST_F(SimDevices, WalkListsPresentDevicesOfTheClassInPlugOrder) {
  // With no printer plugged in the list is still made, just empty: a null list would have left
  // endError at 0.
  EXPECT_EQ(Walk(plat::kGuidUsbPrinting).endError, plat::err::kNoMoreItems);
  EXPECT_TRUE(Walk(plat::kGuidUsbPrinting).paths.empty());

  const sim::DeviceId a = Printer("A1");
  // Plugged in between the two printers, so that the order check covers mixed kinds and the
  // printing walk has a device to leave out.
  const sim::DeviceId storage = sim::PlugIn(sim::StorageSpec(0x0781, 0x5567, "4C53"));
  const sim::DeviceId b = Printer("B2");
  EXPECT_EQ(Walk(plat::kGuidUsbDevices).paths,
            (std::vector<std::string>{sim::InterfacePath(a, sim::kUsbDevicesClass),
                                      sim::InterfacePath(storage, sim::kUsbDevicesClass),
                                      sim::InterfacePath(b, sim::kUsbDevicesClass)}));
  const Walked printing = Walk(plat::kGuidUsbPrinting);
  EXPECT_EQ(printing.paths, (std::vector<std::string>{PrinterPath(a), PrinterPath(b)}));
  EXPECT_EQ(printing.endError, plat::err::kNoMoreItems);

  sim::Unplug(a);
  EXPECT_EQ(Walk(plat::kGuidUsbPrinting).paths, std::vector<std::string>{PrinterPath(b)});
  sim::Replug(a);  // back in its old place
  // Printer a comes first again although it was connected after b, so a replug does not count as a
  // new place in the order.
  EXPECT_EQ(Walk(plat::kGuidUsbPrinting).paths.front(), PrinterPath(a));
}

TEST_F(SimDevices, WalkRecordsAndFaults) {
  const sim::DeviceId p = Printer();
  // 0x12 is the same pair of flags that Walk passes by name.
  plat::DeviceInfoSet set = plat::GetClassDevices(plat::kGuidUsbPrinting, 0x12);
  ASSERT_NE(set, nullptr);
  plat::DeviceInfo info{};
  // A deliberately wrong record size, which must be refused before the right one is accepted.
  info.size = 32;
  EXPECT_FALSE(plat::EnumDeviceInfo(set, 0, &info));
  EXPECT_EQ(plat::LastError(), 1784u);
  info.size = plat::kDeviceInfoRecordSize;
  ASSERT_TRUE(plat::EnumDeviceInfo(set, 0, &info));
  plat::DeviceInterface iface{};
  iface.size = plat::kDeviceInterfaceRecordSize;
  // The printer has one interface in this class, so index 1 is already past the end.
  EXPECT_FALSE(plat::EnumDeviceInterface(set, &info, plat::kGuidUsbPrinting, 1, &iface));
  EXPECT_EQ(plat::LastError(), plat::err::kNoMoreItems);
  ASSERT_TRUE(plat::EnumDeviceInterface(set, &info, plat::kGuidUsbPrinting, 0, &iface));

  uint32_t needed = 0;
  ASSERT_FALSE(plat::GetDeviceInterfaceDetail(set, &iface, nullptr, 0, &needed));
  std::vector<uint8_t> detail(needed, 0);
  uint32_t sizeField = 8;  // the 64-bit value
  std::memcpy(detail.data(), &sizeField, 4);
  EXPECT_FALSE(plat::GetDeviceInterfaceDetail(set, &iface, detail.data(), needed, nullptr));
  EXPECT_EQ(plat::LastError(), 1784u);
  sizeField = plat::kDeviceDetailSizeField;
  std::memcpy(detail.data(), &sizeField, 4);
  // One byte short is enough to be refused. The last argument may be null when the caller does not
  // want the size.
  EXPECT_FALSE(plat::GetDeviceInterfaceDetail(set, &iface, detail.data(), needed - 1, nullptr));
  EXPECT_EQ(plat::LastError(), plat::err::kInsufficientBuffer);
  // Four bytes of header, the path, and its closing zero. Here the path has 71 characters, which
  // makes 76.
  EXPECT_EQ(needed, 4 + PrinterPath(p).size() + 1);
  // The first argument is how many calls fail and the second is the error, so the same call
  // succeeds right after.
  sim::FailInterfaceDetail(1, 13);
  EXPECT_FALSE(plat::GetDeviceInterfaceDetail(set, &iface, detail.data(), needed, nullptr));
  EXPECT_EQ(plat::LastError(), 13u);
  EXPECT_TRUE(plat::GetDeviceInterfaceDetail(set, &iface, detail.data(), needed, nullptr));
  EXPECT_TRUE(plat::DestroyDeviceInfoSet(set));
  // Destroying a list twice is reported as an invalid handle, so the list must be remembered as
  // closed.
  EXPECT_FALSE(plat::DestroyDeviceInfoSet(set));
  EXPECT_EQ(plat::LastError(), plat::err::kInvalidHandle);

  sim::FailClassDevices(1, 8);
  EXPECT_EQ(plat::GetClassDevices(plat::kGuidUsbPrinting, 0x12), nullptr);
  EXPECT_EQ(plat::LastError(), 8u);
  // An injected failure at an index leaves the record alone and applies once.
  sim::FailEnumDeviceInfo(0, 1234);
  set = plat::GetClassDevices(plat::kGuidUsbPrinting, 0x12);
  plat::DeviceInfo untouched{};
  untouched.size = plat::kDeviceInfoRecordSize;
  // A marker byte that would change if the failing call wrote to the record.
  untouched.storage[0] = 0x5a;
  EXPECT_FALSE(plat::EnumDeviceInfo(set, 0, &untouched));
  EXPECT_EQ(plat::LastError(), 1234u);
  EXPECT_EQ(untouched.storage[0], 0x5a);
  // Same index and same record as the failed call: the failure was used up, so the walk can simply
  // try again.
  EXPECT_TRUE(plat::EnumDeviceInfo(set, 0, &untouched));
  plat::DestroyDeviceInfoSet(set);
}

// ---------------------------------------------------------------- control requests

// The control request on the device's bare path: true with the reply.
bool Ask(const std::string& path, uint32_t code, Bytes* reply, uint32_t outSize = 4096) {
  // Each request opens and closes its own handle. On a refusal that close happens before the
  // caller looks at LastError, so the tests count on a successful close leaving the error as it
  // was.
  Owned h(OpenDevice(path));
  if (!h.valid()) return false;
  // Eight input bytes, "42" and then zeros, so that the record of requests has something
  // recognisable to compare.
  uint8_t in[8] = {'4', '2', 0};
  // Filled with 0xEE so that a count larger than what was written shows up as wrong bytes in the
  // comparison.
  reply->assign(outSize, 0xEE);
  uint32_t n = 0;
  if (!plat::DeviceControl(h.get(), code, in, 8, reply->data(), outSize, &n)) return false;
  // Cut to the returned count. When the request is refused this is not reached, and the reply
  // keeps its full size and filler.
  reply->resize(n);
  return true;
}

TEST_F(SimDevices, ControlRequestsAnswerAsTheDriver) {
  sim::UsbDeviceSpec spec = sim::PrinterSpec(0x1234, 0x0042, "X9", kPrinterId);
  const sim::DeviceId p = sim::PlugIn(spec);
  const std::string path = PrinterPath(p);
  Bytes reply;

  ASSERT_TRUE(Ask(path, 0x220034, &reply));
  const std::string id = kPrinterId;
  EXPECT_EQ(reply, sim::DeviceIdReply(id));
  // The length comes high byte first and counts its own two bytes: 36 characters give 38, stored
  // as 0x00 0x26.
  EXPECT_EQ((reply[0] << 8) | reply[1], static_cast<int>(id.size() + 2));

  ASSERT_TRUE(Ask(path, 0x220000, &reply));
  ASSERT_EQ(reply.size(), 18u);
  // Descriptor numbers are stored low byte first, the other way round from the device ID length:
  // 0x1234 is 0x34, 0x12.
  EXPECT_EQ(reply[8] | (reply[9] << 8), 0x1234);
  EXPECT_EQ(reply[10] | (reply[11] << 8), 0x0042);
  EXPECT_NE(reply[16], 0);
  ASSERT_TRUE(Ask(path, 0x220020, &reply));
  // A string descriptor: total length, type 3, then two bytes for each character. "X9" gives 2 + 2
  // * 2 = 6.
  EXPECT_EQ(reply, (Bytes{6, 3, 'X', 0, '9', 0}));

  ASSERT_TRUE(Ask(path, 0x22001C, &reply));
  // Success with no data. An empty reply is not a failure, so callers must look at the return
  // value and not the count.
  EXPECT_TRUE(reply.empty());
  ASSERT_TRUE(Ask(path, 0x220018, &reply));
  const auto records = sim::ControlRequests(p);
  // One record for each of the five requests so far, in order, so index 3 is the 0x22001C request.
  // The assertion guards the indexing below.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[3].code, 0x22001Cu);
  EXPECT_EQ(records[3].input, (Bytes{'4', '2', 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(records[3].outSize, 4096u);

  // A reply longer than the buffer is cut to it; unknown codes are refused.
  ASSERT_TRUE(Ask(path, 0x220034, &reply, 5));
  // The call still succeeds, so a cut reply can be told only by comparing its count with the
  // length in its first two bytes.
  EXPECT_EQ(reply.size(), 5u);
  EXPECT_FALSE(Ask(path, 0x220030, &reply));
  EXPECT_EQ(plat::LastError(), 1u);
  // Per-code failures, once.
  sim::FailControl(p, 0x220034, 1, 31);
  EXPECT_FALSE(Ask(path, 0x220034, &reply));
  EXPECT_EQ(plat::LastError(), 31u);
  EXPECT_TRUE(Ask(path, 0x220034, &reply));
  // Only the control pipe answers.
  Owned out(OpenDevice(path + "\\PIPE00", plat::kGenericWrite));
  uint32_t n = 0;
  uint8_t buffer[64];
  // The same code works on the bare path, so the refusal comes from the pipe and not from the
  // code.
  EXPECT_FALSE(plat::DeviceControl(out.get(), 0x220034, buffer, 8, buffer, 64, &n));
  EXPECT_EQ(plat::LastError(), 1u);
}

TEST_F(SimDevices, RawRepliesAndDevicesWithoutASerial) {
  sim::UsbDeviceSpec spec = sim::PrinterSpec(0x1234, 0x0042, "", kPrinterId);
  // The length field claims 0x0400, or 1024 bytes, while the text has 12 characters.
  spec.deviceIdReply = sim::DeviceIdReply("MFG:Quenrix;", 0x0400);  // longer than it is
  const sim::DeviceId p = sim::PlugIn(spec);
  Bytes reply;
  ASSERT_TRUE(Ask(PrinterPath(p), 0x220034, &reply));
  // Twelve characters and two length bytes. The wrong length is passed on untouched, so a reader
  // must go by the returned count.
  EXPECT_EQ(reply.size(), 14u);
  EXPECT_EQ(reply[0], 0x04);
  // No serial index: the string descriptor request stalls.
  EXPECT_FALSE(Ask(PrinterPath(p), 0x220020, &reply));

  sim::UsbDeviceSpec seven = sim::PrinterSpec(0x1234, 0x0044, "ABC", kPrinterId);
  // The length byte says 7 where three characters need 2 + 2 * 3 = 8; all eight bytes are still
  // returned.
  seven.stringDescriptorReply = sim::StringDescriptor("ABC", 7);
  const sim::DeviceId q = sim::PlugIn(seven);
  ASSERT_TRUE(Ask(PrinterPath(q), 0x220020, &reply));
  EXPECT_EQ(reply, (Bytes{7, 3, 'A', 0, 'B', 0, 'C', 0}));

  // A storage device answers no printer request.
  const sim::DeviceId s = sim::PlugIn(sim::StorageSpec(0x0781, 0x5567, "4C53"));
  EXPECT_FALSE(Ask(sim::InterfacePath(s, sim::kUsbDevicesClass), 0x220034, &reply));
}

// ---------------------------------------------------------------- pipes

TEST_F(SimDevices, PipeOutRecordsEveryWrite) {
  const sim::DeviceId p = Printer();
  std::vector<Bytes> heard;
  // The listener holds a reference to a local vector, so no write to this device may follow once
  // the test body has ended.
  sim::SetPipeOutListener(p, [&](const Bytes& b) { heard.push_back(b); });
  // Lower case on purpose: the pipe suffix is matched without regard to case.
  Owned out(OpenDevice(PrinterPath(p) + "\\pipe00", plat::kGenericWrite));
  ASSERT_TRUE(out.valid());
  uint32_t n = 0;
  // The data has a zero byte in the middle, so the write must go by the given length and not stop
  // there.
  EXPECT_TRUE(plat::WriteToFile(out.get(), "\xA5\x00\x03", 3, &n));
  EXPECT_EQ(n, 3u);
  sim::FailWrites(p, 1, 31);
  EXPECT_FALSE(plat::WriteToFile(out.get(), "zz", 2, &n));
  EXPECT_EQ(plat::LastError(), 31u);
  // A failed write sets the count to 0, overwriting the 3 left by the write before.
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(plat::WriteToFile(out.get(), "ab", 2, &n));
  // The boundaries between writes are kept, and the failed "zz" appears neither here nor in what
  // the listener heard.
  EXPECT_EQ(sim::PipeOutWrites(p), (std::vector<Bytes>{{0xA5, 0x00, 0x03}, {'a', 'b'}}));
  EXPECT_EQ(sim::PipeOutBytes(p), (Bytes{0xA5, 0x00, 0x03, 'a', 'b'}));
  EXPECT_EQ(heard, sim::PipeOutWrites(p));

  // The read pipe takes no writes; a pipe opened read-only none either.
  Owned in(OpenDevice(PrinterPath(p) + "\\PIPE01", plat::kGenericRead));
  // The two refusals differ: the wrong pipe gives error 1, the wrong access right gives access
  // denied.
  EXPECT_FALSE(plat::WriteToFile(in.get(), "x", 1, &n));
  EXPECT_EQ(plat::LastError(), 1u);
  Owned readOnly(OpenDevice(PrinterPath(p) + "\\PIPE00", plat::kGenericRead));
  EXPECT_FALSE(plat::WriteToFile(readOnly.get(), "x", 1, &n));
  EXPECT_EQ(plat::LastError(), plat::err::kAccessDenied);
}

TEST_F(SimDevices, ReadsTakeAtMostTheSizeAndNeverJoinChunks) {
  const sim::DeviceId p = Printer();
  Owned in(OpenDevice(PrinterPath(p) + "\\PIPE01", plat::kGenericRead));
  Bytes big(100);
  // Every byte differs, so a lost, repeated or reordered part of the chunk would show in the
  // joined data.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  // Chunks of 10, 100, 0 and 1 bytes, the empty one included because a read must be able to
  // complete with no bytes.
  sim::QueueInChunks(p, {Bytes(10, 0x11), big, Bytes{}, Bytes{0x22}});
  std::vector<uint32_t> counts;
  Bytes joined;
  for (int i = 0; i < 5; ++i) {
    Read r(64);
    ASSERT_TRUE(r.Start(in.get()));
    // Starts at a value no read here returns, so the count of 0 must have been written by the
    // call.
    uint32_t n = 99;
    ASSERT_TRUE(r.Result(in.get(), &n)) << i;
    counts.push_back(n);
    joined.insert(joined.end(), r.buffer.begin(), r.buffer.begin() + n);
    // Fetching the result does not use up the completion routine. This wait runs it while its
    // record still exists.
    EXPECT_EQ(plat::WaitForObjectAlertable(r.event.get(), 0), plat::kWaitIoCompletion);
  }
  // The first read stops at 10 though more is queued, the 100-byte chunk splits into 64 and 36,
  // and the empty chunk takes a read of its own.
  EXPECT_EQ(counts, (std::vector<uint32_t>{10, 64, 36, 0, 1}));
  Bytes expected(10, 0x11);
  expected.insert(expected.end(), big.begin(), big.end());
  expected.push_back(0x22);
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(sim::QueuedInBytes(p), 0u);
}

// ---------------------------------------------------------------- read outcomes

TEST_F(SimDevices, ReadCompletesLaterWakingTheAlertableWait) {
  const sim::DeviceId p = Printer();
  Owned in(OpenDevice(PrinterPath(p) + "\\PIPE01", plat::kGenericRead));
  Read r(64);
  ASSERT_TRUE(r.Start(in.get()));
  uint32_t n = 0;
  EXPECT_FALSE(r.Result(in.get(), &n));
  EXPECT_EQ(plat::LastError(), plat::err::kIoIncomplete);

  // Taken before the bytes are queued, so the measured time cannot come out shorter than the
  // delay.
  const uint32_t t0 = plat::TickCount();
  sim::QueueIn(p, Bytes(9, 0x5a), 600);
  EXPECT_EQ(plat::WaitForObjectAlertable(r.event.get(), 5000), plat::kWaitIoCompletion);
  const uint32_t waited = plat::TickCount() - t0;
  EXPECT_GE(waited, 600u);
  // Less than the timeout, so the completion ended the wait and not the clock.
  EXPECT_LT(waited, 5000u);
  ASSERT_TRUE(plat::GetAsyncReadResult(in.get(), &r.record, &n, true));
  EXPECT_EQ(n, 9u);
  EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + 9), Bytes(9, 0x5a));
  // The byte after the ninth is still the zero the buffer was made with.
  EXPECT_EQ(r.buffer[9], 0);
  // ReadFileEx leaves the record's event alone.
  EXPECT_EQ(plat::WaitForObject(r.event.get(), 0), plat::kWaitTimedOut);

  // Asked with waiting, the result comes when the read is done, and the
  // completion routine has run meanwhile.
  Read later(64);
  ASSERT_TRUE(later.Start(in.get()));
  sim::QueueIn(p, {4, 5}, 300);
  ASSERT_TRUE(plat::GetAsyncReadResult(in.get(), &later.record, &n, true));
  EXPECT_EQ(n, 2u);
  // A timeout here means that no routine is left in the queue.
  EXPECT_EQ(plat::WaitForObjectAlertable(later.event.get(), 0), plat::kWaitTimedOut);
}

// A change of one device wakes only the waits on that device: a thread that
// waits for a read's result on one printer is sent no wake-up while reads
// complete on another.
TEST_F(SimDevices, ReadsOnOneDeviceDoNotWakeAWaitOnAnother) {
  const sim::DeviceId waited = Printer("AB12CD");
  const sim::DeviceId busy = Printer("EF34GH");
  Owned waitedIn(OpenDevice(PrinterPath(waited) + "\\PIPE01", plat::kGenericRead));
  Owned busyIn(OpenDevice(PrinterPath(busy) + "\\PIPE01", plat::kGenericRead));
  // Counted before the thread starts, because other threads may already be waiting; the loop below
  // looks for one more than this.
  const size_t blockedBefore = sim::ThreadsWaitingOnConditions();
  std::atomic<uint32_t> waiterId{0};
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    waiterId = plat::CurrentThreadId();
    Read r(16);
    if (!r.Start(waitedIn.get())) return;
    uint32_t n = 0;
    got = plat::GetAsyncReadResult(waitedIn.get(), &r.record, &n, true) && n == 3;
  });
  while (sim::ThreadsWaitingOnConditions() < blockedBefore + 1) std::this_thread::yield();
  // Read only after the waiter is blocked, so that wake-ups from its start are not counted.
  const uint64_t sentBefore = sim::WakeUpsSentTo(waiterId);
  // Twenty reads completed on the other printer, enough for a wake-up meant for all waiters to
  // show in the count.
  for (int i = 0; i < 20; ++i) {
    Read r(16);
    ASSERT_TRUE(r.Start(busyIn.get()));
    sim::QueueIn(busy, {1, 2}, 0);
    uint32_t n = 0;
    EXPECT_TRUE(r.Result(busyIn.get(), &n));
    RunQueuedRoutines();  // before the record goes
  }
  EXPECT_EQ(sim::WakeUpsSentTo(waiterId), sentBefore);
  // The three bytes let the waiter finish, so that it can be joined and its result checked.
  sim::QueueIn(waited, {7, 8, 9}, 0);
  waiter.join();
  EXPECT_TRUE(got);
}

TEST_F(SimDevices, TimedOutReadIsCancelledAndItsRoutineStaysQueued) {
  const sim::DeviceId p = Printer();
  Owned in(OpenDevice(PrinterPath(p) + "\\PIPE01", plat::kGenericRead));
  Read r(32);
  ASSERT_TRUE(r.Start(in.get()));
  const uint32_t t0 = plat::TickCount();
  // A timed-out wait does not end the read, which goes on using the buffer until it is cancelled.
  EXPECT_EQ(plat::WaitForObjectAlertable(r.event.get(), 1000), plat::kWaitTimedOut);
  EXPECT_GE(plat::TickCount() - t0, 1000u);
  EXPECT_TRUE(plat::CancelPendingIo(in.get()));
  // A nonzero start shows that the failed call itself sets the count to 0.
  uint32_t n = 7;
  // Asks with waiting, yet runs no routine: the read has already ended, so there is nothing to
  // wait for.
  EXPECT_FALSE(plat::GetAsyncReadResult(in.get(), &r.record, &n, true));
  EXPECT_EQ(plat::LastError(), plat::err::kOperationAborted);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(sim::PendingReadCount(p), 0u);
  EXPECT_FALSE(r.record.routineDone);

  // The cancelled read's completion routine is still queued: the next
  // alertable wait returns 192 at once, with the new read still pending, and
  // the routine has marked its record.
  Read next(32);
  ASSERT_TRUE(next.Start(in.get()));
  EXPECT_EQ(plat::WaitForObjectAlertable(next.event.get(), 1000), plat::kWaitIoCompletion);
  EXPECT_TRUE(r.record.routineDone);
  EXPECT_FALSE(next.record.routineDone);
  // The wait above ended because of the old read, so its return value alone does not say that this
  // read is done. The result has to be asked for.
  EXPECT_FALSE(next.Result(in.get(), &n));
  EXPECT_EQ(plat::LastError(), plat::err::kIoIncomplete);
  // Closing the pipe cancels it too.
  in.Close();
  // After Close the owner gives the invalid handle, so the outcome comes from the record and not
  // from the pipe.
  EXPECT_FALSE(next.Result(in.get(), &n));
  EXPECT_EQ(plat::LastError(), plat::err::kOperationAborted);
  RunQueuedRoutines();  // they use the records, which go with this frame
}

TEST_F(SimDevices, ReadFailuresAndUnplug) {
  const sim::DeviceId p = Printer();
  Owned in(OpenDevice(PrinterPath(p) + "\\PIPE01", plat::kGenericRead));
  uint32_t n = 0;
  {
    // Without a mode the failure hits the start itself: no read is left pending and there is no
    // result to fetch.
    sim::FailReadsWith(p, plat::err::kCrc, 1);
    Read r(64);
    EXPECT_FALSE(r.Start(in.get()));
    EXPECT_EQ(plat::LastError(), plat::err::kCrc);
    EXPECT_EQ(sim::PendingReadCount(p), 0u);
  }
  {
    // Here the start succeeds, and the error appears only when the result is fetched, after the
    // routine has run like that of a good read.
    sim::FailReadsWith(p, plat::err::kCrc, 1, sim::ReadFailure::AtCompletion);
    Read r(64);
    ASSERT_TRUE(r.Start(in.get()));
    EXPECT_EQ(plat::WaitForObjectAlertable(r.event.get(), 1000), plat::kWaitIoCompletion);
    EXPECT_FALSE(plat::GetAsyncReadResult(in.get(), &r.record, &n, true));
    EXPECT_EQ(plat::LastError(), plat::err::kCrc);
  }
  {
    // Error 997 at the start: reported, and the read pends all the same.
    sim::FailReadsWith(p, plat::err::kIoPending, 1);
    Read r(64);
    // A false return with kIoPending means that the read is under way. Its buffer and record must
    // stay alive as after a successful start.
    EXPECT_FALSE(r.Start(in.get()));
    EXPECT_EQ(plat::LastError(), plat::err::kIoPending);
    sim::QueueIn(p, {1, 2, 3});
    EXPECT_EQ(plat::WaitForObjectAlertable(r.event.get(), 1000), plat::kWaitIoCompletion);
    EXPECT_TRUE(plat::GetAsyncReadResult(in.get(), &r.record, &n, true));
    EXPECT_EQ(n, 3u);
  }
  {
    Read r(64);
    ASSERT_TRUE(r.Start(in.get()));
    // This block comes last because it leaves the printer unplugged and the pipe handle dead.
    sim::UnplugAfterMs(p, 300);
    EXPECT_EQ(plat::WaitForObjectAlertable(r.event.get(), 5000), plat::kWaitIoCompletion);
    EXPECT_FALSE(plat::GetAsyncReadResult(in.get(), &r.record, &n, true));
    EXPECT_EQ(plat::LastError(), plat::err::kDeviceNotConnected);
    Read after(64);
    // Once the device is gone a read is refused at the start, unlike the pending one above, which
    // failed at completion.
    EXPECT_FALSE(after.Start(in.get()));
    EXPECT_EQ(plat::LastError(), plat::err::kDeviceNotConnected);
  }
}

TEST_F(SimDevices, ReadBehaviourOptions) {
  const sim::DeviceId p = Printer();
  Owned in(OpenDevice(PrinterPath(p) + "\\PIPE01", plat::kGenericRead));
  uint32_t n = 0;
  {
    // The completion also signals the event: the wait sees the event first.
    sim::SetReadCompletionSignalsEvent(true);
    Read r(64);
    ASSERT_TRUE(r.Start(in.get()));
    sim::QueueIn(p, {7, 7}, 200);
    EXPECT_EQ(plat::WaitForObjectAlertable(r.event.get(), 5000), plat::kWaitSignalled);
    // The result may follow the event by a moment.
    while (!r.Result(in.get(), &n)) ASSERT_EQ(plat::LastError(), plat::err::kIoIncomplete);
    EXPECT_EQ(n, 2u);
    // The completion routine was queued as well.
    ASSERT_TRUE(plat::ResetEventObject(r.event.get()));
    EXPECT_EQ(plat::WaitForObjectAlertable(r.event.get(), 0), plat::kWaitIoCompletion);
    // Switched off again so that the block below runs with the event left alone.
    sim::SetReadCompletionSignalsEvent(false);
  }
  {
    // On a pipe opened without the overlapped flag the read waits for its bytes.
    sim::SetSynchronousPlainReads(true);
    Read r(64);
    const uint32_t t0 = plat::TickCount();
    // Queued before the start, because Start itself blocks this thread until the bytes arrive.
    sim::QueueIn(p, {1, 2, 3, 4}, 1500);
    ASSERT_TRUE(r.Start(in.get()));
    EXPECT_GE(plat::TickCount() - t0, 1500u);
    // The read finished inside Start, so the result is there without waiting, but its completion
    // routine still has to be run.
    EXPECT_TRUE(r.Result(in.get(), &n));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(plat::WaitForObjectAlertable(r.event.get(), 0), plat::kWaitIoCompletion);
  }
}

// A read's thread ended by force: the read is dropped and the module's memory
// is never written; the bytes stay for the next reader.
TEST_F(SimDevices, ReadOfAThreadEndedByForceIsDropped) {
  const sim::DeviceId p = Printer();
  struct Shared {
    std::string path;
    std::atomic<bool> blocked{false};
    // Not an Owned, because the thread is ended by force and its destructors would not run. The
    // test closes the handle itself at the end.
    plat::Handle pipe = plat::kInvalidHandle;
    Read* read = nullptr;
  } shared;
  shared.path = PrinterPath(p) + "\\PIPE01";
  Read read(64);  // lives here, so the test can look at it afterwards
  shared.read = &read;
  // The lambda captures nothing and gets its data through the pointer, so the shared struct must
  // outlive the thread.
  Owned thread(plat::StartThread(
      [](void* arg) -> uint32_t {
        auto* s = static_cast<Shared*>(arg);
        s->pipe = OpenDevice(s->path, plat::kGenericRead);
        s->read->Start(s->pipe);
        s->blocked = true;
        uint32_t n = 0;
        plat::GetAsyncReadResult(s->pipe, &s->read->record, &n, true);  // waits for the bytes
        return 1;
      },
      &shared, false, nullptr));
  ASSERT_TRUE(thread.valid());
  while (!shared.blocked.load() || sim::PendingReadCount(p) != 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The flag is set just before the blocking call, so this short pause gives the thread time to
  // get into it.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(plat::TerminateThreadObject(thread.get(), 77));
  // Queued only after the thread has ended; were the read still alive, it would take these bytes.
  sim::QueueIn(p, {9, 9, 9});
  EXPECT_EQ(sim::QueuedInBytes(p), 3u);
  // Still zero: the dropped read did not write 9 into memory that its thread no longer guards.
  EXPECT_EQ(read.buffer[0], 0);
  // The handle outlives its thread, so it must be closed here or the count in TearDown would fail.
  Owned pipe(shared.pipe);
  pipe.Close();
  EXPECT_EQ(sim::PendingReadCount(p), 0u);
}

// ---------------------------------------------------------------- opens

TEST_F(SimDevices, OpenLogRecordsEveryOpenAndClose) {
  const sim::DeviceId p = Printer();
  const std::string path = PrinterPath(p);
  {
    Owned control(OpenDevice(path));
    Owned out(OpenDevice(path + "\\PIPE00", plat::kGenericWrite));
    EXPECT_EQ(sim::OpenDeviceHandleCount(p), 2u);
  }
  // A pipe that does not exist. The failed open still takes a place in the log, as entry 4.
  EXPECT_FALSE(plat::IsValid(OpenDevice(path + "\\PIPE02")));
  EXPECT_EQ(plat::LastError(), plat::err::kFileNotFound);
  // Two failures for the read pipe only, so the third open of it succeeds.
  sim::FailOpens(p, sim::Pipe::In, 2, 31);
  EXPECT_FALSE(plat::IsValid(OpenDevice(path + "\\PIPE01", plat::kGenericRead)));
  EXPECT_EQ(plat::LastError(), 31u);
  EXPECT_FALSE(plat::IsValid(OpenDevice(path + "\\PIPE01", plat::kGenericRead)));
  { Owned in(OpenDevice(path + "\\PIPE01", plat::kGenericRead)); EXPECT_TRUE(in.valid()); }
  EXPECT_FALSE(plat::IsValid(OpenDevice("\\\\?\\usb#vid_9999&pid_9999#none#{x}")));
  EXPECT_EQ(plat::LastError(), plat::err::kFileNotFound);

  const auto log = sim::DeviceOpenLog();
  // Two opens, their two closes, the missing pipe, two injected failures, one open with its close,
  // and the unknown path make ten.
  ASSERT_EQ(log.size(), 10u);
  using E = sim::DeviceEvent;
  EXPECT_EQ(log[0].event, E::Open);
  EXPECT_EQ(log[0].path, path);
  EXPECT_EQ(log[0].pipe, sim::Pipe::Control);
  EXPECT_EQ(log[0].access, kReadWrite);
  EXPECT_EQ(log[0].shareMode, 3u);
  EXPECT_EQ(log[0].disposition, plat::kOpenExisting);
  EXPECT_EQ(log[0].thread, plat::CurrentThreadId());
  EXPECT_TRUE(log[0].opened);
  EXPECT_EQ(log[1].pipe, sim::Pipe::Out);
  EXPECT_EQ(log[1].access, plat::kGenericWrite);
  // Closed in reverse order of opening, each with its open's id.
  EXPECT_EQ(log[2].event, E::Close);
  // The write pipe was opened second and is closed first, so entry 2 belongs to entry 1 and entry
  // 3 to entry 0.
  EXPECT_EQ(log[2].openId, log[1].openId);
  EXPECT_EQ(log[3].openId, log[0].openId);
  EXPECT_FALSE(log[4].opened);
  EXPECT_EQ(log[4].error, plat::err::kFileNotFound);
  EXPECT_EQ(log[5].error, 31u);
  EXPECT_EQ(log[6].error, 31u);
  EXPECT_TRUE(log[7].opened);
  EXPECT_EQ(log[8].event, E::Close);
  // A path that matches no device is logged too, with the value for no device.
  EXPECT_EQ(log[9].device, sim::kNoDevice);
}

TEST_F(SimDevices, UnplugInTheMiddleOfAnOperation) {
  const sim::DeviceId p = Printer();
  Owned out(OpenDevice(PrinterPath(p) + "\\PIPE00", plat::kGenericWrite));
  uint32_t n = 0;
  // The number says how many writes go through before the unplug.
  sim::UnplugAt(p, sim::DeviceOp::Write, 1);  // the second write
  EXPECT_TRUE(plat::WriteToFile(out.get(), "a", 1, &n));
  EXPECT_FALSE(plat::WriteToFile(out.get(), "b", 1, &n));
  EXPECT_EQ(plat::LastError(), plat::err::kDeviceNotConnected);
  EXPECT_FALSE(sim::IsPlugged(p));
  // The write that set off the unplug left no byte behind.
  EXPECT_EQ(sim::PipeOutBytes(p), Bytes{'a'});

  sim::Replug(p);
  // Without a number the very next open sets it off, and that open fails as if the device had
  // already been gone.
  sim::UnplugAt(p, sim::DeviceOp::Open);
  EXPECT_FALSE(plat::IsValid(OpenDevice(PrinterPath(p))));
  EXPECT_EQ(plat::LastError(), plat::err::kFileNotFound);
  EXPECT_FALSE(sim::IsPlugged(p));
}

TEST_F(SimDevices, ResetRemovesEveryDevice) {
  const sim::DeviceId p = Printer();
  const std::string path = PrinterPath(p);
  // Called with a device plugged in but no handle open, so TearDown still finds a count of zero.
  ASSERT_TRUE(sim::Reset());
  EXPECT_FALSE(sim::IsPlugged(p));
  EXPECT_FALSE(plat::IsValid(OpenDevice(path)));
  EXPECT_TRUE(Walk(plat::kGuidUsbDevices).paths.empty());
  // An id kept from before a Reset can therefore name a different device afterwards, so ids must
  // not be carried across one.
  EXPECT_EQ(Printer(), p);  // ids start again
}

}  // namespace
