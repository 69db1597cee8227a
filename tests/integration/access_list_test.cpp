// The module key's access list as an ordinary user meets it: loads of the
// module in a process without administrator rights, after an administrator's
// load created the key or set its level, and with no key at all.
#include "module_fixture.h"

namespace qentest {
namespace {

class AccessListTest : public ModuleTest {
 protected:
  // An administrator's load creates the key with its access list.
  void CreateKeyAsAdministrator() {
    Load();
    Unload();
    ASSERT_TRUE(sim::KeyHasAccessList(kModuleKey));
  }

  static void RunAsOrdinaryUser() { sim::SetHklmWritable(false); }

  static bool LevelValue(uint32_t* level) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (!sim::RegGetValue(kModuleKey, "LoggingLevel", &type, &data)) return false;
    if (type != plat::kRegDword || data.size() != 4) return false;
    return sim::RegGetDword(kModuleKey, "LoggingLevel", level);
  }
};

TEST_F(AccessListTest, ALevelSetByAnAdministratorIsReadByAnOrdinaryUsersLoad) {
  CreateKeyAsAdministrator();
  SetLevel(0x01);
  RunAsOrdinaryUser();
  Load();
  EXPECT_EQ(api.NetGetVersion(), 0x0102);
  Unload();
  ASSERT_TRUE(LogFileExists());
  EXPECT_EQ(LogLines().at(0), "QENUSB32.DLL started ");
  uint32_t level = 0;
  ASSERT_TRUE(LevelValue(&level));
  EXPECT_EQ(level, 0x01u);
}

// The access list lets users write the key's values: an ordinary user's load
// writes a missing level as 0.
TEST_F(AccessListTest, AnOrdinaryUsersLoadWritesAMissingLevel) {
  CreateKeyAsAdministrator();
  ASSERT_TRUE(sim::RegDeleteValue(kModuleKey, "LoggingLevel"));
  RunAsOrdinaryUser();
  Load();
  Unload();
  uint32_t level = 99;
  ASSERT_TRUE(LevelValue(&level));
  EXPECT_EQ(level, 0u);
  EXPECT_FALSE(LogFileExists());
}

// Without rights the key cannot be created: the module loads and answers with
// logging off, and leaves neither key nor file behind.
TEST_F(AccessListTest, WithNoKeyAndNoRightsTheLevelStaysZeroWithoutAFile) {
  RunAsOrdinaryUser();
  Load();
  EXPECT_EQ(api.NetGetVersion(), 0x0102);
  EXPECT_EQ(api.NetOpen(0x7777, nullptr), static_cast<uint32_t>(NET_FAIL));
  Unload();
  EXPECT_FALSE(sim::KeyExists(kModuleKey));
  EXPECT_FALSE(LogFileExists());
  EXPECT_EQ(sim::DebugOutputText(), "");
}

// An access list that cannot be applied leaves the new key with its default
// security; the level is still written as 0 and logging stays off. An
// administrator can then set a level that the next load reads.
TEST_F(AccessListTest, AFailedAccessListLeavesTheLevelZero) {
  sim::FailNextAccessList();
  Load();
  Unload();
  EXPECT_TRUE(sim::KeyExists(kModuleKey));
  EXPECT_FALSE(sim::KeyHasAccessList(kModuleKey));
  uint32_t level = 99;
  ASSERT_TRUE(LevelValue(&level));
  EXPECT_EQ(level, 0u);
  EXPECT_FALSE(LogFileExists());
  EXPECT_EQ(sim::DebugOutputText(), "");

  SetLevel(0x01);
  Load();
  Unload();
  EXPECT_TRUE(LogFileExists());
}

}  // namespace
}  // namespace qentest
