// What a host sees from the exports before any printer is known: the trivial
// results, the unknown-handle paths with their log lines, the operating-system
// check, and the fault guard.
#include "module_fixture.h"

namespace qentest {
namespace {

using ::testing::ElementsAre;

// Goes in front of regular expressions, so literal brackets and dots in the patterns below are
// escaped. The text it is joined to brings its own space where the log line has one.
const std::string kStamp = StampPattern();

TEST_F(ModuleTest, TrivialExportsGiveTheirFixedResults) {
  Load();
  EXPECT_EQ(api.NetGetVersion(), 0x0102);
  EXPECT_EQ(api.NetIsAdmin(), 1u);
  // The handle is arbitrary: the answer is 1 for a value that was never opened.
  EXPECT_EQ(api.NetIsQueueAdmin(0xDEADBEEF), 1u);
  EXPECT_EQ(api.NetSetInfo(1, 2, 3, 4), NET_OKAY);
  EXPECT_EQ(api.NetExchangeInfo(1, 2, 3, 4, 5, 6, 7), NET_OKAY);
  EXPECT_EQ(api.NetRegisterCallback(reinterpret_cast<void*>(0x1234)), NET_OKAY);
  EXPECT_EQ(api.NetEnumByUNC(7, 8), static_cast<uint32_t>(NET_OKAY));
  api.NetUnregisterCallback();
}

TEST_F(ModuleTest, NetEnumByUncLogsItsLineOnlyWhenLogging) {
  SetLevel(0x01);
  Load();
  api.NetEnumByUNC(0, 0);
  // Unload comes before the log is read, because lines are queued for a writer thread and the rest
  // of the queue is written at unload.
  Unload();
  EXPECT_EQ(LogLinesMatching("Got and not presently supported - returning NET_OKAY from "
                             "NetEnumbyUNC\\(\\)")
                .size(),
            1u);
}

// Every handle is unknown while the registry is empty.
TEST_F(ModuleTest, UnknownHandlesFailWithTheirLines) {
  SetLevel(0x01);
  Load();
  uint8_t data[9] = {0xA5, 0, 6, 0, 3, 4, 0x20, 0x20, 0x20};
  uint8_t response[64];
  uint16_t responseLength = sizeof response;
  // Preset to a known value so that the check after NetWrite can tell that a failed call left the
  // caller's status alone.
  uint16_t status = NPA_QUERY;
  char id[16];
  uint32_t idSize = sizeof id;
  uint8_t address[QEN_ADDR_MIN_SIZE] = {};

  EXPECT_EQ(api.NetOpen(1001, nullptr), static_cast<uint32_t>(NET_FAIL));
  EXPECT_EQ(api.NetWrite(1001, data, sizeof data, response, &responseLength, 0x42, &status),
            static_cast<uint32_t>(NET_FAIL));
  EXPECT_EQ(status, NPA_QUERY);
  EXPECT_EQ(api.NetGetDeviceIDString(1001, id, &idSize), static_cast<uint32_t>(NET_FAIL));
  // The size is both input and output; on an unknown handle it must still hold the 16 passed in.
  EXPECT_EQ(idSize, sizeof id);
  EXPECT_EQ(api.NetGetSpecificAddr(1001, address), static_cast<uint32_t>(NET_FAIL));
  // These three return nothing that is checked here, so their log lines are the only evidence of
  // how they treated the handle.
  api.NetStartDoc(1001, 0);
  api.NetEndDoc(1001);
  api.NetClose(1001);
  Unload();

  // Exactly one match is required for each pattern, so a line logged twice fails just as a missing
  // one does.
  for (const char* line : {"Got NetOpen - Could not validateBidiHandle, returning NET_FAIL",
                           "Got NetWrite\\(\\) - Could not validateBidiHandle, returning NET_FAIL",
                           "Got NetGetDeviceIDString - Could not validateBidiHandle, returning "
                           "NET_FAIL",
                           "Got NetStartDoc - Could not validateBidiHandle",
                           "Got NetEndDoc - Could not validateBidiHandle"}) {
    EXPECT_EQ(LogLinesMatching(line).size(), 1u) << line;
  }
  EXPECT_EQ(LogLinesMatching(kStamp + " Got NetOpen with HBIDI:1001, callBack:0").size(), 1u);
  EXPECT_EQ(LogLinesMatching(kStamp + " Got NetEnumSpecificAddr with HBIDI: 1001 ").size(), 1u);
  // NetClose speaks through the single-line routine: log and debugger output.
  EXPECT_EQ(LogLinesMatching(kStamp + " Got NetClose\\(1001\\):").size(), 1u);
  // The two number patterns stand for values that vary from run to run. The line ends in rc=true
  // even though the id was not found.
  EXPECT_EQ(LogLinesMatching(kStamp + " [0-9]+ setThreadToShutdown\\(1001\\): Exit id not found "
                                      "in devHbidiMap Totaltime=[0-9]+ mil sec, rc=true\\.")
                .size(),
            1u);
  EXPECT_EQ(LogLinesMatching(kStamp + " NetClose\\(1001\\): exit").size(), 1u);
  // A plain substring search, not a pattern, so the brackets are unescaped and whatever precedes
  // the text on the line is ignored.
  EXPECT_NE(sim::DebugOutputText().find(" NetClose(1001): exit\n"), std::string::npos);
  // The buffer started as zeros, so this shows that the failed address lookup left no data in it.
  EXPECT_TRUE(std::all_of(address, address + sizeof address, [](uint8_t b) { return b == 0; }));
}

// Only the low 16 bits of a handle slot count.
TEST_F(ModuleTest, HandlesUseTheLowSixteenBits) {
  SetLevel(0x01);
  Load();
  // 0xABCD0000 | 1001 is 0xABCD03E9; its low half, 0x03E9, is the 1001 expected in the log line.
  api.NetOpen(0xABCD0000u | 1001u, nullptr);
  Unload();
  EXPECT_EQ(LogLinesMatching(kStamp + " Got NetOpen with HBIDI:1001, callBack:0").size(), 1u);
}

struct InfoCase {
  uint32_t type;
  uint16_t result;
};

class NetGetInfoTest : public ModuleTest, public ::testing::WithParamInterface<InfoCase> {};

// Neither handle is open, and the answer depends on the type alone.
TEST_P(NetGetInfoTest, AnswersOnlyTypeOne) {
  Load();
  EXPECT_EQ(api.NetGetInfo(0x7777, GetParam().type, 0, 0, 0), GetParam().result);
  EXPECT_EQ(api.NetGetInfo(1001, GetParam().type, 1, 2, 3), GetParam().result);
}

// Only the low 16 bits of the type count: 0x55550001 reduces to 1 and succeeds, while 0x10000
// reduces to 0 and fails.
INSTANTIATE_TEST_SUITE_P(Types, NetGetInfoTest,
                         ::testing::Values(InfoCase{1, NET_OKAY}, InfoCase{0x55550001u, NET_OKAY},
                                           InfoCase{2, NET_FAIL}, InfoCase{0, NET_FAIL},
                                           InfoCase{0x10000u, NET_FAIL}));

// Being called at all fails the test, so passing it also asserts that no printer was reported.
int32_t QEN_CALL CountingCallback(QEN_PRINTER*) {
  ADD_FAILURE() << "no printer is attached";
  return 0;
}

TEST_F(ModuleTest, NetEnumerateWalksTenPortsAndSucceedsWithoutPrinters) {
  SetLevel(0x01);
  Load();
  EXPECT_EQ(api.NetEnumerate(CountingCallback), static_cast<uint32_t>(NET_OKAY));
  Unload();
  const std::vector<std::string> calls =
      LogLinesMatching(kStamp + " NetEnumerate\\(\\): calling NetEnumSpecificPort\\(USB0[0-9]{2}\\) ");
  // An assertion that stops the test, because the loop below indexes calls[0] to calls[9].
  ASSERT_EQ(calls.size(), 10u);
  // Checks order as well as presence: n = 1 expects (USB001) in the first line and n = 10 expects
  // (USB010) in the last.
  for (int n = 1; n <= 10; ++n) {
    char name[16];
    snprintf(name, sizeof name, "(USB%03d)", n);
    EXPECT_NE(calls[n - 1].find(name), std::string::npos) << calls[n - 1];
  }
  // Every one of the ten ports fails, yet NetEnumerate itself has returned NET_OKAY: finding no
  // printer is not an error.
  EXPECT_EQ(LogLinesMatching("Got NetEnumSpecificPort - returning NET_FAIL").size(), 10u);
}

struct OsCase {
  const char* name;
  uint32_t platformId;
  uint32_t major;
  bool failQuery;
  bool supported;
};

class OsCheckTest : public ModuleTest, public ::testing::WithParamInterface<OsCase> {};

TEST_P(OsCheckTest, EnumerationAndInformationNeedNtFiveOrLater) {
  const OsCase& c = GetParam();
  // The simulated version is in place before Load, so the outcome does not hinge on when the
  // module asks for it.
  sim::SetOsVersion(c.platformId, c.major, 0);
  sim::FailVersionQuery(c.failQuery);
  SetLevel(0x01);
  Load();
  EXPECT_EQ(api.NetEnumerate(CountingCallback),
            static_cast<uint32_t>(c.supported ? NET_OKAY : NET_FAIL));
  EXPECT_EQ(api.NetGetInfo(1, 1, 0, 0, 0), c.supported ? NET_OKAY : NET_FAIL);
  // Fails in every case, since a supported system has no printer on USB001. Only the count of
  // refusal lines below tells the two reasons apart.
  EXPECT_EQ(api.NetEnumSpecific("USB001", CountingCallback), static_cast<uint32_t>(NET_FAIL));
  Unload();
  const size_t refusals =
      LogLinesMatching("USB32DLL: Net(Enumerate|GetInfo|EnumSpecific)\\(\\) - The OS is not "
                       "Win2000 or later version, NOT ENUMERATING returning NET_FAIL")
          .size();
  // One refusal from each of the three exports, or none at all on a supported system.
  EXPECT_EQ(refusals, c.supported ? 0u : 3u);
}

// Win98 has major version 5 but platform 1, so the version number alone is not enough. QueryFails
// repeats the XP numbers, leaving the failed query as the only cause of refusal.
INSTANTIATE_TEST_SUITE_P(Versions, OsCheckTest,
                         ::testing::Values(OsCase{"XP", 2, 5, false, true},
                                           OsCase{"Win10", 2, 10, false, true},
                                           OsCase{"NT4", 2, 4, false, false},
                                           OsCase{"Win98", 1, 5, false, false},
                                           OsCase{"QueryFails", 2, 5, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A bad host pointer faults inside the export: the guard logs one Exception
// line, returns the export's fixed result, and the module stays usable.
TEST_F(ModuleTest, TheGuardAbsorbsAFaultFromABadHostPointer) {
  SetLevel(0x01);
  Load();
  // Not null, so a null check does not stop it, but reading from it faults.
  const char* bad = reinterpret_cast<const char*>(1);
  EXPECT_EQ(api.NetEnumSpecificPort(bad, CountingCallback), static_cast<uint32_t>(NET_FAIL));
  EXPECT_EQ(api.NetOpen(0x7777, nullptr), static_cast<uint32_t>(NET_FAIL));
  EXPECT_EQ(api.NetGetVersion(), 0x0102);
  // A second fault is caught as well, on another export with another result.
  EXPECT_EQ(api.NetGetDeviceIDString(0x7777, nullptr, reinterpret_cast<uint32_t*>(8)),
            static_cast<uint32_t>(NET_FAIL));
  uint16_t* badStatus = reinterpret_cast<uint16_t*>(16);
  EXPECT_EQ(api.NetWrite(0x7777, nullptr, 0, nullptr, badStatus, 0, badStatus),
            static_cast<uint32_t>(NET_FAIL));
  Unload();
  EXPECT_EQ(LogLinesMatching(kStamp + "NetEnumSpecificPort Exception").size(), 1u);
  EXPECT_EQ(LogLinesMatching(kStamp + "NetWrite Exception").size(), 1u);
  // Two in total, from NetEnumSpecificPort and NetWrite: NetGetDeviceIDString returned NET_FAIL
  // for its unknown handle without logging an Exception line.
  EXPECT_EQ(LogLinesMatching(".*Exception").size(), 2u);
}

// No level is set, so no log line can be checked; the return value shows that the guard does not
// depend on logging. The second call, with a valid name, shows that the module still answers after
// the fault.
TEST_F(ModuleTest, TheGuardWorksWithLoggingOff) {
  Load();
  EXPECT_EQ(api.NetEnumSpecific(reinterpret_cast<const char*>(1), CountingCallback),
            static_cast<uint32_t>(NET_FAIL));
  EXPECT_EQ(api.NetEnumSpecificPort("USB001", CountingCallback), static_cast<uint32_t>(NET_FAIL));
}

}  // namespace
}  // namespace qentest
