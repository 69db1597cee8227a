// Port names and handles: the handle counter, and the mapping of a system port
// name to a symbolic name through the interface registry the simulated
// machine writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "discovery/add_printer.h"
#include "discovery/known_printer.h"
#include "discovery/symbolic_name.h"
#include "frame/log.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_devices.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Checks three lookups, mostly through tables of cases. NextHandle advances a 16-bit counter to
// the next free nonzero handle, with a predicate saying which are taken.
// GetSymbolicNameFromRegistry turns a system port name into an interface path; its tests plug
// simulated devices in first, because the lookup reads what that leaves in the registry, and they
// also check the log lines. SameDevice compares two interface paths as plain strings and needs no
// simulated machine.
struct CounterCase {
  const char* name;
  uint16_t counter;
  // Handles the predicate reports as taken.
  std::set<uint16_t> inUse;
  uint16_t handle;   // expected result
  // Equals handle in every row: the counter must stop on the value given out, so that the next
  // search starts after it.
  uint16_t counterAfter;
};

class HandleCounterTest : public ::testing::TestWithParam<CounterCase> {};

TEST_P(HandleCounterTest, NextHandle) {
  const CounterCase& c = GetParam();
  uint16_t counter = c.counter;
  const qen::HBIDI handle =
      qen::NextHandle(counter, [&](qen::HBIDI h) { return c.inUse.count(h) != 0; });
  EXPECT_EQ(handle, c.handle);
  EXPECT_EQ(counter, c.counterAfter);
}

// WrapsAndSkips starts at 65534: 65535 is taken, the 16-bit counter wraps to 0, which is never
// given out, 1 and 2 are taken, so 3 is the result.
INSTANTIATE_TEST_SUITE_P(
    Counter, HandleCounterTest,
    ::testing::Values(CounterCase{"First", 1000, {}, 1001, 1001},
                      CounterCase{"SkipsRecorded", 1000, {1001, 1002}, 1003, 1003},
                      CounterCase{"WrapsPastZero", 65535, {}, 1, 1},
                      CounterCase{"WrapsAndSkips", 65534, {65535, 1, 2}, 3, 3},
                      CounterCase{"LastOne", 65535, {1, 2}, 3, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HandleCounter, GivesZeroOnlyWhenEveryHandleIsTaken) {
  uint16_t counter = 1000;
  EXPECT_EQ(qen::NextHandle(counter, [](qen::HBIDI) { return true; }), 0);
  // Set back so that the search starts at 1000 again. With only 999 free it must pass 1001 to
  // 65535, wrap, and go on through 1 to 998 before it succeeds, so a search that stops early
  // fails.
  counter = 1000;
  EXPECT_EQ(qen::NextHandle(counter, [](qen::HBIDI h) { return h != 999; }), 999);
}

// ------------------------------------------------------------ symbolic names

struct SymbolicCase {
  const char* name;
  // With std::nullopt the device spec carries no base name at all.
  std::optional<std::string> baseName;
  bool vidPid;
  const char* sysPortName;
  bool found;
};

class SymbolicNameTest : public ::testing::TestWithParam<SymbolicCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim::Reset());
    sim::SetTimeScale(100);
    // The level mask is global to the process, so TearDown puts it back to 0 for the tests that
    // follow.
    qen::log::g_levelMask.store(0x01);
    ASSERT_TRUE(qen::log::Start());
  }
  void TearDown() override {
    qen::log::StopWriterAndFlush();
    qen::log::g_levelMask.store(0);
  }
};

TEST_P(SymbolicNameTest, MatchesTheLinkedInterfaceOfThePort) {
  const SymbolicCase& c = GetParam();
  sim::UsbDeviceSpec spec = sim::PrinterSpec(0x1234, 0x0042, "AB12CD", "MFG:Quenrix;");
  spec.baseName = c.baseName;
  spec.vidPidValue = c.vidPid;
  // Fixed for every row: a port name ending in 003 can match, USB002 cannot.
  spec.portNumber = 3;
  const sim::DeviceId id = sim::PlugIn(spec);
  char symbolic[qen::kSymbolicNameSize];
  // The filler shows whether a failed lookup wrote to the caller's buffer.
  std::memset(symbolic, 'x', sizeof symbolic);
  EXPECT_EQ(qen::GetSymbolicNameFromRegistry(c.sysPortName, symbolic), c.found ? 1u : 0u);
  const std::vector<std::string> lines = sim::DebugOutputLines();
  if (c.found) {
    EXPECT_STREQ(symbolic, sim::InterfacePath(id, sim::kPrintingClass).c_str());
    EXPECT_THAT(lines, Contains(HasSubstr(
                           " GetSymbolicNameFromRegistry(): portNumber:3 Linked == 1 and "
                           "symbolicName:" + sim::InterfacePath(id, sim::kPrintingClass) + " \n")));
  } else {
    EXPECT_EQ(symbolic[0], 'x');  // untouched
    EXPECT_THAT(lines, Contains(HasSubstr(std::string(" GetSymbolicNameFromRegistry(): sysPortName:") +
                                          c.sysPortName + " returning API_FAIL \n")));
  }
  // Expected on both outcomes, since the call is logged whether or not a match follows.
  EXPECT_THAT(lines, Contains(HasSubstr(std::string(" GetSymbolicNameFromRegistry(): called with "
                                                    "sysPortName:") +
                                        c.sysPortName + "  \n")));
}

// The digits pick the port and the prefix is ignored, so XYZ003 matches. LPT matches only when
// vidPid is set, which also makes up for an absent base name. US is too short to hold a port
// number.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, SymbolicNameTest,
    ::testing::Values(SymbolicCase{"Usb", "USB", false, "USB003", true},
                      SymbolicCase{"LowerCase", "usb", false, "USB003", true},
                      SymbolicCase{"AnyPrefix", "USB", false, "XYZ003", true},
                      SymbolicCase{"OtherPort", "USB", false, "USB002", false},
                      SymbolicCase{"OtherBaseName", "LPT", false, "USB003", false},
                      SymbolicCase{"VidPid", "LPT", true, "USB003", true},
                      SymbolicCase{"VidPidNoBaseName", std::nullopt, true, "USB003", true},
                      SymbolicCase{"ShortName", "USB", false, "US", false}),
    [](const auto& info) { return std::string(info.param.name); });

// An unplugged interface keeps its port number but is no longer linked: it is
// passed over for the linked one with the same number.
TEST_F(SymbolicNameTest, AnUnlinkedInterfaceIsPassedOver) {
  // The fixture is parameterized but this is a TEST_F, so GetParam() must not be called here.
  sim::UsbDeviceSpec spec = sim::PrinterSpec(0x1234, 0x0042, "AAA", "MFG:Quenrix;");
  spec.portNumber = 3;
  const sim::DeviceId gone = sim::PlugIn(spec);
  ASSERT_TRUE(sim::Unplug(gone));
  char symbolic[qen::kSymbolicNameSize] = {};
  // With only the unplugged interface on port 3, the lookup must fail rather than return its path.
  EXPECT_EQ(qen::GetSymbolicNameFromRegistry("USB003", symbolic), 0u);
  // A new serial gives the second device its own path, so the final comparison can tell the two
  // apart.
  spec.serial = "BBB";
  const sim::DeviceId present = sim::PlugIn(spec);
  EXPECT_EQ(qen::GetSymbolicNameFromRegistry("USB003", symbolic), 1u);
  EXPECT_STREQ(symbolic, sim::InterfacePath(present, sim::kPrintingClass).c_str());
}

}  // namespace

namespace {

// Two interface paths name one device when they differ only in the interface
// class (and letter case): a printer's two interfaces are one printer, a path
// with another instance or product is another device.
struct SameDeviceCase {
  const char* name;
  const char* a;
  const char* b;
  bool same;
};

class SameDeviceTest : public ::testing::TestWithParam<SameDeviceCase> {};

TEST_P(SameDeviceTest, OnlyTheInterfaceClassMayDiffer) {
  const SameDeviceCase& c = GetParam();
  EXPECT_EQ(qen::SameDevice(c.a, c.b), c.same);
  // Swapped arguments must give the same answer; InstancePrefix thereby tries the shorter instance
  // on either side.
  EXPECT_EQ(qen::SameDevice(c.b, c.a), c.same);
}

// The rows expecting false use the same class on both sides, so only the instance or product can
// make them differ. In InstancePrefix, K7Q is the start of K7Q2, which a comparison stopping at
// the shorter instance would wrongly accept.
INSTANTIATE_TEST_SUITE_P(
    Paths, SameDeviceTest,
    ::testing::Values(
        SameDeviceCase{"TwoClasses", R"(\\?\usb#vid_1234&pid_0042#K7Q2#{a5dcbf10-6530-11d2-901f-00c04fb951ed})",
                       R"(\\?\usb#vid_1234&pid_0042#K7Q2#{28d78fad-5a12-11d1-ae5b-0000f803a8c2})", true},
        SameDeviceCase{"LetterCase", R"(\\?\USB#VID_1234&PID_0042#K7Q2#{a5dcbf10-6530-11d2-901f-00c04fb951ed})",
                       R"(\\?\usb#vid_1234&pid_0042#k7q2#{28d78fad-5a12-11d1-ae5b-0000f803a8c2})", true},
        SameDeviceCase{"OtherInstance", R"(\\?\usb#vid_1234&pid_0042#Inst_6&2a&0&1#{a5dcbf10})",
                       R"(\\?\usb#vid_1234&pid_0042#Inst_6&2a&0&2#{a5dcbf10})", false},
        SameDeviceCase{"OtherProduct", R"(\\?\usb#vid_1234&pid_0042#K7Q2#{a5dcbf10})",
                       R"(\\?\usb#vid_1234&pid_0043#K7Q2#{a5dcbf10})", false},
        SameDeviceCase{"InstancePrefix", R"(\\?\usb#vid_1234&pid_0042#K7Q2#{a5dcbf10})",
                       R"(\\?\usb#vid_1234&pid_0042#K7Q#{a5dcbf10})", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
