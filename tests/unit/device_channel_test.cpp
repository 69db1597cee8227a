// The module's device access on simulated USB printers: the filtered open, the
// pipe opens with their retry, the packet reader, the device ID request and
// the printer object's control requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "channel/io_factory.h"
#include "channel/packet_reader.h"
#include "channel/pipe_open.h"
#include "discovery/device_id_request.h"
#include "discovery/filtered_open.h"
#include "discovery/usb_enumerator.h"
#include "frame/log.h"
#include "frame/module_state.h"
#include "frame/usb_printer.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_devices.h"

namespace {

// The MODEL field is what the printer object reports as its model name, "Laser 5", and what
// becomes "laser_5" in port names.
constexpr char kPrinterId[] = "MFG:Quenrix;CMD:QNPAP,PCL;MODEL:Laser 5;";
// The two bits together are 0xC0000000, the access the control pipe case below expects.
constexpr uint32_t kReadWrite = plat::kGenericRead | plat::kGenericWrite;

// Base of all the tests here: a fresh simulation, a log that can be captured, and a check at the
// end that no device handle is left open. A test or derived fixture that opens a handle must close
// it before this TearDown runs.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim::Reset());
    // One virtual second passes in 10 ms of real time, which keeps the one-second read timeouts
    // below short.
    sim::SetTimeScale(100);
    // The flag is global to the process, so a value set by an earlier test would otherwise still
    // hold.
    qen::g_dllProcessDetach.store(0);
  }
  void TearDown() override {
    // Ends the capture even when a failed assertion left the test early. Tests that read the log
    // have stopped it already, so this is often a second stop.
    StopLog();
    EXPECT_EQ(sim::OpenDeviceHandleCount(), 0u) << "a device handle was left open";
  }

  // An ASSERT needs a function returning void. Its failure leaves this helper and not the test
  // that called it.
  void StartLog(uint32_t mask = 0x11) { ASSERT_TRUE(log_.Start(mask)); }
  // Stops the log and returns its file.
  std::string StopLog() { return log_.Stop(); }

  static plat::Handle Open(const std::string& path) {
    return qen::myCreateFile(path.c_str(), kReadWrite, 3, nullptr, plat::kOpenExisting, 0, nullptr);
  }

  // Counts by device and leaves out the close records, so a test can tell a device that was never
  // opened from one that was opened and closed again.
  static size_t OpensOf(sim::DeviceId id) {
    size_t n = 0;
    for (const auto& r : sim::DeviceOpenLog()) {
      if (r.device == id && r.event == sim::DeviceEvent::Open) ++n;
    }
    return n;
  }

  testlog::Capture log_;
};

// ------------------------------------------------------------ filtered open

struct RefusalCase {
  // Becomes the end of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  sim::UsbDeviceSpec spec;
  // Expected in the log right after a ": ".
  const char* line;
};

class FilterTest : public DeviceTest, public ::testing::WithParamInterface<RefusalCase> {};

// The path is taken from the all-USB class, as these kinds of device have no printing interface.
TEST_P(FilterTest, RefusesWithoutOpening) {
  const sim::DeviceId id = sim::PlugIn(GetParam().spec);
  const std::string path = sim::InterfacePath(id, sim::kUsbDevicesClass);
  StartLog(0x01);
  EXPECT_EQ(Open(path), plat::kInvalidHandle);
  EXPECT_EQ(Open(path + "\\PIPE00"), plat::kInvalidHandle);  // a pipe path is checked alike
  const std::string log = StopLog();
  // The invalid handle alone would not show this: the refusal has to come from what is known about
  // the device, before anything is opened.
  EXPECT_EQ(OpensOf(id), 0u);
  EXPECT_NE(log.find(": myCreateFile(" + path + ")\n"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(": ") + GetParam().line), std::string::npos) << log;
  // The line that announces the actual open must be missing, since the refusal comes ahead of it.
  EXPECT_EQ(log.find("Calling CreateFile() to open the file"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, FilterTest,
    ::testing::Values(
        RefusalCase{"Storage", sim::StorageSpec(0x0781, 0x5567, "4C53"),
                    "myCreateFile(): this is a USBSTOR device, don't open it\n"},
        RefusalCase{"Scanner", sim::ScannerSpec(0x04B8, 0x0110, "SC01"),
                    "myCreateFile(): this is a USBSCAN device, don't open it\n"},
        RefusalCase{"FaxByFilter", sim::FaxModemSpec(0x0572, 0x1300, "FX1", sim::FaxMarker::LowerFilters),
                    "This is a USB Fax Modem, so skip it completely\n"},
        RefusalCase{"FaxByService", sim::FaxModemSpec(0x0572, 0x1301, "FX2", sim::FaxMarker::Service),
                    "This is a USB Fax Modem, so skip it completely\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceTest, APrinterIsOpenedWithTheArgumentsUnchanged) {
  const sim::DeviceId id = sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "AB12CD", kPrinterId));
  const std::string path = sim::InterfacePath(id, sim::kPrintingClass);
  const plat::Handle h = qen::myCreateFile(path.c_str(), kReadWrite, 3, nullptr,
                                           plat::kOpenExisting, 0, nullptr);
  ASSERT_NE(h, plat::kInvalidHandle);
  plat::CloseObject(h);
  const auto log = sim::DeviceOpenLog();
  // One open and one close: the filter's own checks add no open of the device. The entries are
  // indexed below, hence the fatal check.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, path);
  EXPECT_EQ(log[0].access, kReadWrite);
  EXPECT_EQ(log[0].shareMode, 3u);
  EXPECT_EQ(log[0].disposition, plat::kOpenExisting);
  EXPECT_EQ(log[1].event, sim::DeviceEvent::Close);
}

// Every instance of the vendor and product numbers counts: a fax modem beside
// a printer of the same numbers makes the printer refused too.
TEST_F(DeviceTest, ASecondInstanceThatIsAFaxModemRefusesThePrinter) {
  // This printer has no fax marker of its own; what refuses it is the second device with vendor
  // 0x0572 and product 0x1300.
  const sim::DeviceId printer = sim::PlugIn(sim::PrinterSpec(0x0572, 0x1300, "PR1", kPrinterId));
  sim::PlugIn(sim::FaxModemSpec(0x0572, 0x1300, "FX9", sim::FaxMarker::LowerFilters));
  EXPECT_EQ(Open(sim::InterfacePath(printer, sim::kPrintingClass)), plat::kInvalidHandle);
  EXPECT_EQ(OpensOf(printer), 0u);
}

TEST_F(DeviceTest, OnlyTheFirstStringOfAMultiStringCounts) {
  sim::UsbDeviceSpec spec = sim::PrinterSpec(0x0572, 0x1302, "PR2", kPrinterId);
  // The fax marker stands second, where the check does not look, so the open goes through.
  spec.lowerFilters = std::vector<std::string>{"usbprint", "WINACUSB"};
  const sim::DeviceId id = sim::PlugIn(spec);
  const plat::Handle h = Open(sim::InterfacePath(id, sim::kPrintingClass));
  ASSERT_NE(h, plat::kInvalidHandle);
  plat::CloseObject(h);
}

// A path of the "#Inst_" form has no instance: the ActiveService check is
// skipped, only the fax-modem walk is made.
TEST_F(DeviceTest, AnInstFormPathSkipsTheServiceCheck) {
  // The device is a storage device, which the service check would refuse. That the open succeeds
  // below shows the check was not made.
  sim::UsbDeviceSpec spec = sim::StorageSpec(0x0781, 0x5568, "");
  spec.instancePrefix = "Inst_";
  const sim::DeviceId id = sim::PlugIn(spec);
  const std::string path = sim::InterfacePath(id, sim::kUsbDevicesClass);
  // Makes sure the path has the form this test is about; with an ordinary instance the device
  // would be refused.
  ASSERT_NE(path.find("#Inst_"), std::string::npos) << path;
  const plat::Handle h = Open(path);
  ASSERT_NE(h, plat::kInvalidHandle);
  plat::CloseObject(h);
}

// Current Windows spells the markers in capitals; the instance is still found.
TEST_F(DeviceTest, CapitalMarkersStillNameTheInstance) {
  sim::UsbDeviceSpec spec = sim::StorageSpec(0x0781, 0x5569, "CAP1");
  spec.upperCaseMarkers = true;
  const sim::DeviceId id = sim::PlugIn(spec);
  const std::string path = sim::InterfacePath(id, sim::kUsbDevicesClass);
  // Confirms the capital spelling first, since a lower-case path would be refused as well and
  // prove nothing about it.
  ASSERT_NE(path.find("&PID_"), std::string::npos) << path;
  EXPECT_EQ(Open(path), plat::kInvalidHandle);
  EXPECT_EQ(OpensOf(id), 0u);
}

// ------------------------------------------------------------ pipe opens

struct PipeCase {
  const char* pipe;
  // What the module appends to the interface path for this pipe; the control pipe is the device
  // path itself.
  const char* suffix;
  uint32_t access;
  uint32_t flags;
};

class PipeOpenTest : public DeviceTest, public ::testing::WithParamInterface<PipeCase> {};

TEST_P(PipeOpenTest, OpensThePipePathWithItsAccess) {
  const sim::DeviceId id = sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "AB12CD", kPrinterId));
  const std::string path = sim::InterfacePath(id, sim::kPrintingClass);
  const plat::Handle h = qen::OpenUsbHandle(path.c_str(), GetParam().pipe);
  ASSERT_NE(h, plat::kInvalidHandle);
  plat::CloseObject(h);
  const auto log = sim::DeviceOpenLog();
  // A first try that succeeds leaves just its own open and close in the log: no retry, and no
  // discovery that opens the device.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, path + GetParam().suffix);
  EXPECT_EQ(log[0].access, GetParam().access);
  EXPECT_EQ(log[0].shareMode, 3u);
  EXPECT_EQ(log[0].disposition, 3u);
  EXPECT_EQ(log[0].flags, GetParam().flags);
}

// Each pipe is opened with no more access than it needs: both directions for control, write for
// PIPE00, read for PIPE01. Only the read pipe has the overlapped flag 0x40000000, on which the
// packet reader's time limit rests.
INSTANTIATE_TEST_SUITE_P(Pipes, PipeOpenTest,
                         ::testing::Values(PipeCase{"CTLPIPE", "", 0xC0000000u, 0},
                                           PipeCase{"PIPE00", "\\PIPE00", 0x40000000u, 0},
                                           PipeCase{"PIPE01", "\\PIPE01", 0x80000000u,
                                                    0x40000000u}));

// `pipe` and `kind` must name the same pipe, once for the module and once for the simulation.
struct RetryCase {
  const char* pipe;
  sim::Pipe kind;
  // Failed tries to expect, each with one log line and one discovery run.
  int failures;
  bool opens;
  // The least time spent, 100 ms for each failure: two failures make 200, because the pause is
  // also made after the one that gives up.
  uint32_t pausedMs;
};

class PipeRetryTest : public DeviceTest, public ::testing::WithParamInterface<RetryCase> {};

// Each failure is followed by a 100 ms pause and a discovery run; the second
// failure gives up.
TEST_P(PipeRetryTest, RetriesOnceAfterAPauseAndARefresh) {
  const RetryCase& c = GetParam();
  const sim::DeviceId id = sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "AB12CD", kPrinterId));
  const std::string path = sim::InterfacePath(id, sim::kPrintingClass);
  // A pipe that stays shut stays shut for discovery's own opens as well.
  sim::FailOpens(id, c.kind, c.opens ? c.failures : 100, 31);
  StartLog(0x01);
  // The counter runs on through the process, so the test works with the difference.
  const uint32_t runsBefore = qen::GlobalEnumerationRuns();
  const uint32_t start = plat::TickCount();
  const plat::Handle h = qen::OpenUsbHandle(path.c_str(), c.pipe);
  // Unsigned subtraction gives the right span even if the tick count wraps in between.
  const uint32_t elapsed = plat::TickCount() - start;
  EXPECT_EQ(h != plat::kInvalidHandle, c.opens);
  if (h != plat::kInvalidHandle) plat::CloseObject(h);
  // At least the pauses; how many there were the discovery runs and the log
  // lines below tell (an upper time bound would depend on the machine's load).
  EXPECT_GE(elapsed, c.pausedMs);
  // Discovery follows the last failure too, so giving up after two failures means two runs.
  EXPECT_EQ(qen::GlobalEnumerationRuns() - runsBefore, static_cast<uint32_t>(c.failures));
  const std::string log = StopLog();
  // The spelling has to match the module's message letter by letter. [^\n]* keeps a match within
  // one line, so each failure is counted once, and 31 is the code the simulation was told to fail
  // with.
  const std::regex failure("OpenUsbHandle\\(\\): failed to otabin handle to [^\n]* error: 31\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), failure),
                          std::sregex_iterator()),
            c.failures)
      << log;
}

INSTANTIATE_TEST_SUITE_P(Failures, PipeRetryTest,
                         ::testing::Values(RetryCase{"PIPE00", sim::Pipe::Out, 1, true, 100},
                                           RetryCase{"PIPE00", sim::Pipe::Out, 2, false, 200},
                                           RetryCase{"PIPE01", sim::Pipe::In, 2, false, 200},
                                           RetryCase{"CTLPIPE", sim::Pipe::Control, 1, true, 100},
                                           RetryCase{"CTLPIPE", sim::Pipe::Control, 2, false, 200}));

TEST_F(DeviceTest, AFailedWritePipeOpenIsAlsoReportedToTheDebugger) {
  const sim::DeviceId id = sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "AB12CD", kPrinterId));
  // Two failures use up the first try and the retry.
  sim::FailOpens(id, sim::Pipe::Out, 2);
  StartLog(0x01);
  EXPECT_EQ(qen::OpenUsbHandle(sim::InterfacePath(id, sim::kPrintingClass).c_str(), "PIPE00"),
            plat::kInvalidHandle);
  StopLog();
  const auto lines = sim::DebugOutputLines();
  // The debugger text is an output apart from the log and comes once for each failed try.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "OpenUsbHandle()->CreateFile Failed to give a handle to PIPE00 \n"),
            2);
}

// ------------------------------------------------------------ packet reader

class ReaderTest : public DeviceTest {
 protected:
  // The base SetUp has to come first, because its reset would take away the printer plugged in
  // here.
  void SetUp() override {
    DeviceTest::SetUp();
    id = sim::PlugIn(sim::PrinterSpec(0x1234, 0x0042, "AB12CD", kPrinterId));
    port = qen::OpenUsbHandle(sim::InterfacePath(id, sim::kPrintingClass).c_str(), "PIPE01");
    ASSERT_NE(port, plat::kInvalidHandle);
  }
  void TearDown() override {
    // After a read error ReadPkt has closed the handle itself, and closing it again would hit a
    // handle no longer owned. This must come before the base TearDown, which counts the open
    // handles.
    if (!closed) plat::CloseObject(port);
    DeviceTest::TearDown();
  }
  qen::ReadPktResult Read(uint32_t size = 32) {
    // The filler shows which bytes a read wrote: where 0x77 still stands, nothing was stored.
    std::fill(std::begin(buffer), std::end(buffer), 0x77);
    const qen::ReadPktResult r = qen::ReadPkt(port, buffer, &length, size);
    // Once set, the flag stays set, so a later read cannot make TearDown close the handle a second
    // time.
    closed = closed || r.pipeClosed;
    return r;
  }
  sim::DeviceId id = sim::kNoDevice;
  plat::Handle port = plat::kInvalidHandle;
  bool closed = false;
  uint8_t buffer[64];
  // More than the buffer holds, so a zero after the first read was stored by ReadPkt and is not
  // the starting value.
  uint32_t length = 99;
};

TEST_F(ReaderTest, NothingWithinASecondIsCancelledAndLeavesTheBufferAlone) {
  const uint32_t start = plat::TickCount();
  EXPECT_FALSE(Read().pipeClosed);
  EXPECT_GE(plat::TickCount() - start, 1000u);
  EXPECT_EQ(length, 0u);
  // The read that timed out must not stay outstanding on the device, where it could still write
  // into the caller's buffer.
  EXPECT_EQ(sim::PendingReadCount(id), 0u);
  EXPECT_TRUE(std::all_of(std::begin(buffer), std::end(buffer), [](uint8_t b) { return b == 0x77; }));
}

// Where a read on a plain handle would block until data came (as on Windows),
// the read pipe's overlapped open keeps the one-second bound.
TEST_F(ReaderTest, TheBoundHoldsWhereReadsOnPlainHandlesWouldBlock) {
  sim::SetSynchronousPlainReads(true);
  const uint32_t start = plat::TickCount();
  Read();
  EXPECT_EQ(length, 0u);
  EXPECT_GE(plat::TickCount() - start, 1000u);
  sim::QueueIn(id, {0xA5, 0x00, 0x02, 0x00, 0x07});
  Read();
  EXPECT_EQ(length, 5u);
}

TEST_F(ReaderTest, DeliversExactlyWhatArrived) {
  const std::vector<uint8_t> packet = {0xA5, 0x00, 0x06, 0x00, 0x03, 0x04, 0x20, 0x20, 0x20};
  sim::QueueIn(id, packet);
  Read();
  // Nine bytes although 32 were asked for: the read ends with what has arrived and does not wait
  // for the buffer to fill.
  ASSERT_EQ(length, 9u);
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), buffer));
  EXPECT_EQ(buffer[9], 0x77);
}

TEST_F(ReaderTest, ReadsAtMostTheRequestedSize) {
  std::vector<uint8_t> bytes(50);
  // Each byte holds its own position, so the value 32 at the start of the second read shows that
  // no byte was lost or repeated between the two.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  sim::QueueIn(id, bytes);
  Read(32);
  EXPECT_EQ(length, 32u);
  Read(32);
  EXPECT_EQ(length, 18u);
  EXPECT_EQ(buffer[0], 32);
}

// A read that was cancelled queues its completion too; the next read must
// still wait for its own bytes.
TEST_F(ReaderTest, ACancelledReadDoesNotEndTheNextOne) {
  Read();
  ASSERT_EQ(length, 0u);
  // The bytes come 300 ms later, so the read is already waiting for them. Were it ended by the
  // completion left over from the cancelled read, its length would be 0.
  sim::QueueIn(id, {0xA5, 0x00, 0x02, 0x00, 0x07}, 300);
  Read();
  EXPECT_EQ(length, 5u);
}

// The read's completion routine runs in one of the thread's alertable waits
// and touches the read's record there; ReadPkt returns only after it has run,
// so nothing of the read is left queued to the thread, whose later waits and
// reads go on normally (a record released too early is used after it was
// freed, which AddressSanitizer reports).
struct SettleCase {
  const char* name;
  bool eventSignalled;  // the completion also signals the event
  // Empty for the case in which the read times out.
  std::vector<uint8_t> bytes;
};

class ReaderSettleTest : public ReaderTest, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(ReaderSettleTest, NothingOfTheReadStaysQueuedToTheThread) {
  // Has to be set before the read whose completion it affects; it is switched off again below so
  // that the later reads run in the ordinary way.
  sim::SetReadCompletionSignalsEvent(GetParam().eventSignalled);
  if (!GetParam().bytes.empty()) sim::QueueIn(id, GetParam().bytes);
  Read();
  EXPECT_EQ(length, GetParam().bytes.size());
  sim::SetReadCompletionSignalsEvent(false);
  // Nothing ever signals this event, so a wait on it ends early only if something queued to the
  // thread runs.
  const plat::Handle idle = plat::CreateEventObject(true, false);
  // Waits and reads take turns, so a leftover completion would be noticed in either: the wait
  // would not time out, or the read would go wrong.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(plat::WaitForObjectAlertable(idle, 0), plat::kWaitTimedOut);
    Read();  // times out
    EXPECT_EQ(length, 0u);
  }
  EXPECT_EQ(plat::WaitForObjectAlertable(idle, 10), plat::kWaitTimedOut);
  plat::CloseObject(idle);
  sim::QueueIn(id, {0xA5, 0x00, 0x02, 0x00, 0x07}, 200);
  Read();
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(sim::PendingReadCount(id), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ReaderSettleTest,
    ::testing::Values(SettleCase{"TimedOut", false, {}},
                      SettleCase{"Delivered", false, {1, 2, 3}},
                      SettleCase{"DeliveredAfterTheEvent", true, {1, 2, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes that complete the read just as its wait times out were taken off the
// device: they are delivered, not dropped with the cancel.
TEST_F(ReaderTest, AReadCompletedAsItTimesOutDeliversItsBytes) {
  const std::vector<uint8_t> packet = {0xA5, 0x00, 0x03, 0x00, 0x04, 0x20};
  sim::QueueInAtCancel(id, packet);
  const uint32_t start = plat::TickCount();
  EXPECT_FALSE(Read().pipeClosed);
  // The full second was waited out first, so the bytes did come at the cancel and not during the
  // wait.
  EXPECT_GE(plat::TickCount() - start, 1000u);
  ASSERT_EQ(length, packet.size());
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), buffer));
  EXPECT_EQ(buffer[packet.size()], 0x77);
  Read();  // the next read waits for bytes of its own
  EXPECT_EQ(length, 0u);
}

// Without its event a read could not be waited for: it is not started, and
// the device's bytes stay for the next read.
TEST_F(ReaderTest, AReadWithoutItsEventIsNotStarted) {
  sim::QueueIn(id, {0xA5, 0x00, 0x02, 0x00, 0x07});
  sim::FailObjectCreations(sim::Kind::Event, 1);
  EXPECT_FALSE(Read().pipeClosed);
  EXPECT_EQ(length, 0u);
  // The bytes are still with the device, so the failed attempt delayed the packet without losing
  // it.
  EXPECT_EQ(sim::QueuedInBytes(id), 5u);
  Read();
  EXPECT_EQ(length, 5u);
}

struct ErrorCase {
  const char* name;
  uint32_t error;
  // A read can be refused when it is started or fail when it completes. The two take different
  // branches with their own log lines.
  sim::ReadFailure where;
  const char* line;
};

class ReadErrorTest : public ReaderTest, public ::testing::WithParamInterface<ErrorCase> {};

// A hard read error closes the pipe and pauses 500 ms.
TEST_P(ReadErrorTest, ClosesThePipeAndPauses) {
  sim::FailReadsWith(id, GetParam().error, 1, GetParam().where);
  // With data waiting, the length 0 below is the result of the error and not of an empty pipe.
  sim::QueueIn(id, {1, 2, 3});
  StartLog(0x01);
  const uint32_t start = plat::TickCount();
  EXPECT_TRUE(Read().pipeClosed);
  EXPECT_GE(plat::TickCount() - start, 500u);
  EXPECT_EQ(length, 0u);
  // ReadPkt itself closed the handle, so its caller must not use or close it afterwards; Read()
  // has noted this for TearDown.
  EXPECT_EQ(sim::OpenDeviceHandleCount(id), 0u);
  const std::string log = StopLog();
  EXPECT_NE(log.find(GetParam().line), std::string::npos) << log;
}

// Both places of failure are paired with the CRC error, 23, and with another code, 31, since the
// CRC error has a message of its own in each.
INSTANTIATE_TEST_SUITE_P(
    Errors, ReadErrorTest,
    ::testing::Values(
        ErrorCase{"CrcAtStart", 23, sim::ReadFailure::AtStart,
                  "ReadPkt(Pending IO) got WAIT_IO_COMPLETION and ERROR_CRC lasterror"},
        ErrorCase{"OtherAtStart", 31, sim::ReadFailure::AtStart,
                  "ReadPkt(): after ReadFileEx() call got lastError:31 "},
        ErrorCase{"CrcAtCompletion", 23, sim::ReadFailure::AtCompletion,
                  "ReadPkt(!Pending IO) got WAIT_IO_COMPLETION and ERROR_CRC lasterror"},
        ErrorCase{"OtherAtCompletion", 31, sim::ReadFailure::AtCompletion,
                  "ReadPkt(): after ReadFileEx(not pendingIO) call got lastError:31 "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, ThePipeSourceClosesThePipeOnceAndThenReportsItClosed) {
  sim::FailReadsWith(id, 23, 1);
  qen::PipePacketSource source(port);
  uint8_t data[32] = {};
  EXPECT_TRUE(source.ReadPkt(data, 32).pipeClosed);
  // The source was called directly and not through Read(), so the flag that keeps TearDown from
  // closing the handle has to be set by hand.
  closed = true;
  const size_t opensBefore = sim::DeviceOpenLog().size();
  EXPECT_TRUE(source.ReadPkt(data, 32).pipeClosed);
  // Just one failure was arranged, so the second result comes from the source remembering the
  // close. The unchanged log shows that it neither closed nor reopened anything.
  EXPECT_EQ(sim::DeviceOpenLog().size(), opensBefore);
}

// ------------------------------------------------------------ device ID request

TEST_F(DeviceTest, GetDeviceIdStringTakesTheBytesReturned) {
  sim::UsbDeviceSpec spec = sim::PrinterSpec(0x1234, 0x0042, "AB12CD", kPrinterId);
  std::string text(64, 'x');
  spec.deviceIdReply = sim::DeviceIdReply(text, 0x0010);  // the field is not consulted
  const sim::DeviceId id = sim::PlugIn(spec);
  char buffer[1024];
  // Goes in as the size of the buffer and comes back as the number of bytes.
  uint32_t length = sizeof buffer;
  qen::GetDeviceIdString(sim::InterfacePath(id, sim::kPrintingClass).c_str(), buffer, &length);
  // One more than the 64 characters of the text. Had the length field 0x0010 been followed, 14
  // characters would have been left.
  EXPECT_EQ(length, 65u);
  EXPECT_EQ(std::string(buffer), text);
}

TEST_F(DeviceTest, GetDeviceIdStringOnARefusedDeviceStoresNothing) {
  const sim::DeviceId id = sim::PlugIn(sim::StorageSpec(0x0781, 0x5567, "4C53"));
  char buffer[16] = "untouched";
  uint32_t length = sizeof buffer;
  StartLog(0x01);
  qen::GetDeviceIdString(sim::InterfacePath(id, sim::kUsbDevicesClass).c_str(), buffer, &length);
  const std::string log = StopLog();
  // After a refusal the length still holds the buffer size, so it must not be read as the length
  // of a text.
  EXPECT_EQ(length, sizeof buffer);
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_NE(log.find("GetDeviceIdString(): got an INVALID_HANDLE_VALUE, returning API_FAIL for "
                     "ctlPipeName:"),
            std::string::npos);
}

// ------------------------------------------------------------ printer object

class PrinterTest : public DeviceTest {
 protected:
  // Plugs in the device and builds the printer object on its printing path. Texts left empty are
  // fetched from the device when first asked for; texts given here are used as they are.
  std::unique_ptr<qen::UsbPrinter> Make(const sim::UsbDeviceSpec& spec, const char* deviceId = "",
                                        const char* serial = "", const char* model = "") {
    id = sim::PlugIn(spec);
    return std::make_unique<qen::UsbPrinter>(sim::InterfacePath(id, sim::kPrintingClass), deviceId,
                                             serial, model);
  }
  sim::DeviceId id = sim::kNoDevice;
};

TEST_F(PrinterTest, ANewChannelIsReleasedIdleAndUnsignalled) {
  auto printer = Make(sim::PrinterSpec(0x1234, 0x0042, "AB12CD", kPrinterId));
  qen::IoFactory& io = printer->ioFactory;
  EXPECT_EQ(io.released.load(), 1);
  EXPECT_EQ(io.rspExpected.load(), 0);
  EXPECT_EQ(io.hReadThread.load(), nullptr);
  EXPECT_TRUE(io.responseQueue.empty());
  EXPECT_EQ(plat::WaitForObject(io.hSemResponse, 0), plat::kWaitTimedOut);
  // The semaphore holds one count at most.
  EXPECT_TRUE(plat::ReleaseSemaphoreObject(io.hSemResponse, 1));
  // The count already stands at its maximum of one, so this release fails and adds nothing: of the
  // two waits below, the first succeeds and the second times out.
  EXPECT_FALSE(plat::ReleaseSemaphoreObject(io.hSemResponse, 1));
  EXPECT_EQ(plat::LastError(), plat::err::kTooManyPosts);
  EXPECT_EQ(plat::WaitForObject(io.hSemResponse, 0), plat::kWaitSignalled);
  EXPECT_EQ(plat::WaitForObject(io.hSemResponse, 0), plat::kWaitTimedOut);
  // Two names for one handle, so holding either means holding the other.
  EXPECT_EQ(io.controlLock, io.hmtxDev);
  EXPECT_EQ(sim::DeviceOpenLog().size(), 0u);  // construction opens nothing
}

TEST_F(PrinterTest, SerialNumberAndPortNameFromTheDescriptors) {
  auto printer = Make(sim::PrinterSpec(0x1234, 0x0042, "K7Q2", kPrinterId));
  EXPECT_EQ(printer->SerialNumber(), "K7Q2");
  EXPECT_EQ(printer->ModelName(), "Laser 5");
  EXPECT_EQ(printer->PortName(), "usb-laser_5(k7q2)");
  // Every request opened the control pipe for itself and closed it.
  size_t opens = 0;
  for (const auto& r : sim::DeviceOpenLog()) {
    if (r.event == sim::DeviceEvent::Open) {
      ++opens;
      EXPECT_EQ(r.pipe, sim::Pipe::Control);
    }
  }
  // PortName needs the serial number and the model again but takes them from the cache, so it adds
  // no open.
  EXPECT_EQ(opens, 3u);  // device descriptor, string descriptor, device ID
}

TEST_F(PrinterTest, NoSerialIndexGivesAPortNameWithoutSerial) {
  auto printer = Make(sim::PrinterSpec(0x1234, 0x0043, "", kPrinterId));
  EXPECT_EQ(printer->SerialNumber(), "");
  EXPECT_EQ(printer->PortName(), "usb-laser_5");
  // Without a serial index there is no string to ask for, so the request is left out altogether
  // and not merely answered with nothing.
  for (const auto& r : sim::ControlRequests(id)) EXPECT_NE(r.code, qen::IOCTL_GET_STRING_DESCRIPTOR);
}

TEST_F(PrinterTest, AStringDescriptorOfLengthSevenGivesTwoCharacters) {
  sim::UsbDeviceSpec spec = sim::PrinterSpec(0x1234, 0x0044, "XYZW", kPrinterId);
  // Two of the 7 bytes are the descriptor's header. The remaining five hold two characters of two
  // bytes each, and the odd byte is dropped.
  spec.stringDescriptorReply = sim::StringDescriptor("XYZW", 7);
  auto printer = Make(spec);
  EXPECT_EQ(printer->SerialNumber(), "XY");
}

struct IdReplyCase {
  const char* name;
  // The raw bytes the device returns: a two-byte length field, then the text.
  std::vector<uint8_t> reply;
  std::string text;
};

class DeviceIdReplyTest : public PrinterTest, public ::testing::WithParamInterface<IdReplyCase> {};

// The printer object takes the text length from the reply's length field, but
// never reads past the bytes the device returned.
TEST_P(DeviceIdReplyTest, ReadsTheTextWithinTheReply) {
  sim::UsbDeviceSpec spec = sim::PrinterSpec(0x1234, 0x0045, "S1", kPrinterId);
  spec.deviceIdReply = GetParam().reply;
  auto printer = Make(spec);
  EXPECT_EQ(printer->DeviceIdString(), GetParam().text);
}

// The length field counts its own two bytes, so 0x0040 gives 62 characters. 0x0400 claims more
// than was returned and is cut to the eight characters present. A value below two leaves no text,
// and a reply of one byte does not even hold the field; both give an empty string.
INSTANTIATE_TEST_SUITE_P(
    Replies, DeviceIdReplyTest,
    ::testing::Values(
        IdReplyCase{"LengthField0x40", sim::DeviceIdReply(std::string(100, 'm'), 0x0040),
                    std::string(62, 'm')},
        IdReplyCase{"FieldLargerThanReply", sim::DeviceIdReply("MODEL:A;", 0x0400), "MODEL:A;"},
        IdReplyCase{"FieldBelowTwo", sim::DeviceIdReply("MODEL:A;", 0x0001), ""},
        IdReplyCase{"OneByteReply", std::vector<uint8_t>{0x00}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrinterTest, CachedTextsAreNotFetchedAgain) {
  auto printer = Make(sim::PrinterSpec(0x1234, 0x0046, "C1", kPrinterId), "MODEL:Given;", "SN9",
                      "Given");
  EXPECT_EQ(printer->DeviceIdString(), "MODEL:Given;");
  EXPECT_EQ(printer->PortName(), "usb-given(sn9)");
  // The port name too was made from the texts given, without asking the device.
  EXPECT_TRUE(sim::ControlRequests(id).empty());
}

struct ReadSizeCase {
  // The configured model names; an empty list leaves the registry value unset, which tests the
  // default size.
  std::vector<std::string> models;
  const char* deviceId;
  uint32_t size;
};

class ReadSizeTest : public PrinterTest, public ::testing::WithParamInterface<ReadSizeCase> {};

TEST_P(ReadSizeTest, SixtyFourForAConfiguredModel) {
  if (!GetParam().models.empty()) {
    ASSERT_TRUE(sim::RegSetMultiString("SOFTWARE\\QUENRIX\\Optavane\\QENUSB", "ReadPacketModels",
                                       GetParam().models));
  }
  auto printer = Make(sim::PrinterSpec(0x1234, 0x0047, "R1", kPrinterId), GetParam().deviceId);
  EXPECT_EQ(printer->readPktSize(), GetParam().size);
}

// A configured name counts when it occurs in the device ID, with case observed: "laser 5" does not
// match "Laser 5" and the size stays 32, while "4711" is found inside a DES text that has no MODEL
// field at all.
INSTANTIATE_TEST_SUITE_P(
    Models, ReadSizeTest,
    ::testing::Values(ReadSizeCase{{}, "MODEL:Laser 5;", 32},
                      ReadSizeCase{{"Laser 7", "Laser 5"}, "MODEL:Laser 5;", 64},
                      ReadSizeCase{{"laser 5"}, "MODEL:Laser 5;", 32},
                      ReadSizeCase{{"4711"}, "MFG:Quenrix;DES:Office 4711 dx;", 64}));

TEST_F(PrinterTest, NumberedRequestsSendTheirNumberAsText) {
  auto printer = Make(sim::PrinterSpec(0x1234, 0x0048, "N1", kPrinterId));
  EXPECT_EQ(printer->NumberedRequestA(42), 1u);
  EXPECT_EQ(printer->NumberedRequestB(7), 1u);
  const auto requests = sim::ControlRequests(id);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].code, 0x22001Cu);
  // The input has a fixed size of eight bytes, whatever the number. The next line reads it as a C
  // string and so relies on the zero after the digits.
  EXPECT_EQ(requests[0].input.size(), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(requests[0].input.data())), "42");
  // The two methods differ in the control code they send.
  EXPECT_EQ(requests[1].code, 0x220018u);
}

TEST_F(PrinterTest, AFailedControlPipeLeavesTheCacheEmpty) {
  auto printer = Make(sim::PrinterSpec(0x1234, 0x0049, "F1", kPrinterId));
  // Discovery, which each failed open asks for, opens the device too.
  sim::FailOpens(id, sim::Pipe::Control, 100);
  // The failure shows as empty text, which must not be stored as the answer; otherwise the call
  // after the fault is cleared would return it again.
  EXPECT_EQ(printer->DeviceIdString(), "");
  sim::ClearDeviceFaults(id);
  EXPECT_EQ(printer->DeviceIdString(), kPrinterId);  // a later request fills it
}

}  // namespace
