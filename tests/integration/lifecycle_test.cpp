// Loading and unloading the module: the registry key and its access list, the
// log file and its lines, the debugger output, and what is left behind.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "detach_log.h"
#include "module_fixture.h"

namespace qentest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::string kStamp = StampPattern();

TEST_F(ModuleTest, LoadCreatesTheKeyWithLevelZeroAndItsAccessList) {
  ASSERT_FALSE(sim::KeyExists(kModuleKey));
  Load();
  uint32_t level = 99;
  ASSERT_TRUE(sim::RegGetDword(kModuleKey, "LoggingLevel", &level));
  EXPECT_EQ(level, 0u);
  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_TRUE(sim::RegGetValue(kModuleKey, "LoggingLevel", &type, &data));
  EXPECT_EQ(type, plat::kRegDword);
  EXPECT_EQ(data.size(), 4u);

  // Users may read and write values, not change permissions or owner.
  const std::vector<plat::AccessEntry> acl = sim::KeyAccessList(kModuleKey);
  ASSERT_EQ(acl.size(), 3u);
  EXPECT_EQ(acl[0].who, plat::Principal::BuiltinUsers);
  EXPECT_EQ(acl[0].mask, 0x2001Fu);
  EXPECT_EQ(acl[1].who, plat::Principal::BuiltinAdministrators);
  EXPECT_EQ(acl[1].mask, 0xF003Fu);
  EXPECT_EQ(acl[2].who, plat::Principal::LocalSystem);
  EXPECT_EQ(acl[2].mask, 0xF003Fu);

  Unload();
  EXPECT_FALSE(LogFileExists());
  EXPECT_EQ(sim::DebugOutputText(), "");
}

TEST_F(ModuleTest, AnExistingKeyKeepsItsLevelAndSecurity) {
  SetLevel(0x11);
  Load();
  uint32_t level = 0;
  ASSERT_TRUE(sim::RegGetDword(kModuleKey, "LoggingLevel", &level));
  EXPECT_EQ(level, 0x11u);
  EXPECT_FALSE(sim::KeyHasAccessList(kModuleKey));
}

TEST_F(ModuleTest, AMissingValueIsWrittenAsZero) {
  ASSERT_TRUE(sim::RegSetString(kModuleKey, "Other", "x"));
  Load();
  uint32_t level = 99;
  ASSERT_TRUE(sim::RegGetDword(kModuleKey, "LoggingLevel", &level));
  EXPECT_EQ(level, 0u);
}

TEST_F(ModuleTest, LevelZeroWritesNoFileAndNoDebuggerOutput) {
  SetLevel(0);
  Load();
  EXPECT_EQ(api.NetEnumByUNC(1, 2), static_cast<uint32_t>(NET_OKAY));
  EXPECT_EQ(api.NetOpen(0x7777, nullptr), static_cast<uint32_t>(NET_FAIL));
  api.NetClose(0x7777);
  Unload();
  EXPECT_FALSE(LogFileExists());
  EXPECT_EQ(sim::DebugOutputText(), "");
}

TEST_F(ModuleTest, AttachAndDetachLinesInOrder) {
  SetLevel(0x01);
  const size_t handlesBefore = sim::OpenHandleCount();
  Load();
  Unload();
  EXPECT_THAT(LogLines(), ElementsAreArray(LoadAndUnloadLogLines(ShutdownAtDetach::Clean)));
  EXPECT_THAT(sim::DebugOutputLines(), ElementsAreArray(UnloadDebuggerLines()));
  // Nothing of the module is left running or open, and the log writer ended
  // by itself when told to stop, before detach's forced end was reached.
  EXPECT_EQ(sim::LiveThreadCount(), 0u);
  EXPECT_EQ(sim::OpenHandleCount(), handlesBefore);
  EXPECT_EQ(sim::ForcedThreadEndCount(), 0u);
}

struct LevelCase {
  uint32_t level;
  bool traceLines;
};

class LevelTest : public ModuleTest, public ::testing::WithParamInterface<LevelCase> {};

// Only the classes in the mask reach the file; the debugger output depends
// only on the mask being non-zero.
TEST_P(LevelTest, FiltersTheFileNotTheDebuggerOutput) {
  SetLevel(GetParam().level);
  Load();
  api.NetEnumByUNC(0, 0);
  Unload();
  ASSERT_TRUE(LogFileExists());
  const std::string text = LogText();
  EXPECT_EQ(text.find("Got and not presently supported") != std::string::npos,
            GetParam().traceLines)
      << text;
  if (!GetParam().traceLines) {
    EXPECT_EQ(text, "");
  }
  EXPECT_NE(sim::DebugOutputText().find("USB32DLL: DLL_PROCESS_DETACH returning TRUE\n"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Levels, LevelTest,
                         ::testing::Values(LevelCase{0x01, true}, LevelCase{0x02, false},
                                           LevelCase{0x10, false}, LevelCase{0x11, true}));

TEST_F(ModuleTest, EveryLoadTruncatesTheLog) {
  SetLevel(0x01);
  {
    std::ofstream stale(sim::HostPath(kLogFile), std::ios::binary);
    stale << "stale line from an earlier run\n";
  }
  Load();
  api.NetEnumByUNC(0, 0);
  Unload();
  const std::string first = LogText();
  EXPECT_EQ(first.find("stale line"), std::string::npos);
  EXPECT_NE(first.find("Got and not presently supported"), std::string::npos);

  Load();
  Unload();
  const std::string second = LogText();
  EXPECT_EQ(second.find("Got and not presently supported"), std::string::npos);
  EXPECT_NE(second.find("QENUSB32.DLL started "), std::string::npos);
}

// After NetShutdown the writer is gone; later lines wait in the queue and are
// written, in order, at unload.
TEST_F(ModuleTest, LinesQueuedAfterShutdownAreWrittenAtUnload) {
  SetLevel(0x01);
  Load();
  api.NetShutdown();
  api.NetEnumByUNC(0, 0);
  api.NetOpen(0x7777, nullptr);
  Unload();
  const std::vector<std::string> lines = LogLines();
  const auto unc = std::find(lines.begin(), lines.end(),
                             "Got and not presently supported - returning NET_OKAY from "
                             "NetEnumbyUNC()");
  const auto open = std::find(lines.begin(), lines.end(),
                              "Got NetOpen - Could not validateBidiHandle, returning NET_FAIL");
  ASSERT_NE(unc, lines.end());
  ASSERT_NE(open, lines.end());
  EXPECT_LT(unc, open);
  EXPECT_FALSE(LogLinesMatching(kStamp + " DLL_PROCESS_DETACH returning TRUE  ").empty());
}

TEST_F(ModuleTest, ThreadNotificationsChangeNothing) {
  SetLevel(0x01);
  Load();
  sim::NotifyThreadAttach(module_);
  sim::NotifyThreadDetach(module_);
  Unload();
  EXPECT_EQ(LogLinesMatching(".*THREAD.*").size(), 0u);
  EXPECT_EQ(LogLines().size(), 14u);
}

// A log that cannot start drops its lines; the module works on, and the
// debugger output, which needs only the mask, still appears.
TEST_F(ModuleTest, ALogThatCannotStartDropsItsLines) {
  SetLevel(0x11);
  sim::FailNextFileOpens(1);
  const size_t handlesBefore = sim::OpenHandleCount();
  Load();
  for (int i = 0; i < 100; ++i) api.NetEnumByUNC(0, 0);
  EXPECT_EQ(api.NetOpen(0x7777, nullptr), static_cast<uint32_t>(NET_FAIL));
  Unload();
  EXPECT_FALSE(LogFileExists());
  EXPECT_NE(sim::DebugOutputText().find("USB32DLL: DLL_PROCESS_DETACH returning TRUE\n"),
            std::string::npos);
  EXPECT_EQ(sim::OpenHandleCount(), handlesBefore);
}

TEST_F(ModuleTest, AFailedLogThreadClosesWhatWasObtained) {
  SetLevel(0x01);
  sim::FailObjectCreations(sim::Kind::Thread, 1);
  const size_t handlesBefore = sim::OpenHandleCount();
  Load();
  api.NetEnumByUNC(0, 0);
  Unload();
  EXPECT_EQ(LogText(), "");  // the file was opened and truncated, then closed
  EXPECT_EQ(sim::OpenHandleCount(), handlesBefore);
}

struct LinkCase {
  const char* name;
  bool symbolic;
};

class LogLinkTest : public ModuleTest, public ::testing::WithParamInterface<LinkCase> {};

// A link planted at the log file's name must not make the module truncate or
// write the file it points to.
TEST_P(LogLinkTest, IsNotWrittenThrough) {
  const std::string target = sim::CDrivePath() + "/precious.txt";
  {
    std::ofstream out(target, std::ios::binary);
    out << "keep me\n";
  }
  const std::string logPath = sim::HostPath(kLogFile);
  if (GetParam().symbolic) {
    ASSERT_EQ(symlink(target.c_str(), logPath.c_str()), 0);
  } else {
    ASSERT_EQ(link(target.c_str(), logPath.c_str()), 0);
  }
  SetLevel(0x11);
  Load();
  api.NetEnumByUNC(0, 0);
  Unload();
  std::ifstream in(target, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "keep me\n");
  struct stat st {};
  ASSERT_EQ(lstat(logPath.c_str(), &st), 0);
  EXPECT_EQ(S_ISLNK(st.st_mode), GetParam().symbolic);
}

INSTANTIATE_TEST_SUITE_P(Links, LogLinkTest,
                         ::testing::Values(LinkCase{"Hard", false}, LinkCase{"Symbolic", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleTest, WithoutAWindowsDirectoryTheLogIsOnDriveC) {
  sim::SetWindowsDirectory(std::nullopt);
  SetLevel(0x01);
  Load();
  Unload();
  EXPECT_NE(LogText().find("QENUSB32.DLL started "), std::string::npos);
}

// When a registry mutex cannot be created, the debugger output says so, the
// mutexes after it are not created, and the exports refuse to use the
// registry without its lock.
TEST_F(ModuleTest, AFailedRegistryMutexIsReportedAndTheModuleStaysUsable) {
  SetLevel(0);
  sim::FailObjectCreations(sim::Kind::Mutex, 1, 8);
  Load();
  EXPECT_EQ(api.NetOpen(1001, nullptr), static_cast<uint32_t>(NET_FAIL));
  EXPECT_EQ(api.NetGetVersion(), 0x0102);
  Unload();
  EXPECT_THAT(sim::DebugOutputLines(),
              ElementsAre("USB32DLL: CreateMutex()  for hmtxDevHbidiMap failed with LastError:8\n"));
}

}  // namespace
}  // namespace qentest
