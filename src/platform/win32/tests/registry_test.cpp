// The module's registry key on Windows: a load creates it when it is missing,
// with LoggingLevel 0 and an access list of three entries, and writes the
// level 0 when the value is missing or unreadable. Wine keeps access lists
// only while its server runs, so every check happens in this one process.
#include <windows.h>
// after windows.h, which it needs
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32_support.h"

namespace qentest {
namespace {

using ModuleKey = ModuleTest;

struct KeyHandle {
  HKEY key = nullptr;
  ~KeyHandle() {
    if (key != nullptr) RegCloseKey(key);
  }
};

bool KeyExists() {
  KeyHandle k;
  return RegOpenKeyExA(HKEY_LOCAL_MACHINE, kModuleKey, 0, KEY_READ, &k.key) == ERROR_SUCCESS;
}

// The level value as the registry holds it.
struct LevelValue {
  LONG status;
  DWORD type;
  DWORD size;
  DWORD value;
};
LevelValue ReadLevel() {
  LevelValue v{ERROR_FILE_NOT_FOUND, 0, 0, 0xFFFFFFFFu};
  KeyHandle k;
  v.status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kModuleKey, 0, KEY_READ, &k.key);
  if (v.status != ERROR_SUCCESS) return v;
  v.size = sizeof v.value;
  v.status = RegQueryValueExA(k.key, kLevelValue, nullptr, &v.type,
                              reinterpret_cast<BYTE*>(&v.value), &v.size);
  return v;
}

std::string SidText(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "(unreadable SID)";
  std::string copy(text);
  LocalFree(text);
  return copy;
}

struct AllowEntry {
  std::string sid;
  DWORD mask;
  BYTE flags;
  bool operator==(const AllowEntry& o) const {
    return sid == o.sid && mask == o.mask && flags == o.flags;
  }
};
std::ostream& operator<<(std::ostream& out, const AllowEntry& e) {
  return out << "{" << e.sid << ", 0x" << std::hex << e.mask << ", flags " << int(e.flags) << "}";
}

// The key's access list; every entry must be an access-allowed one.
std::vector<AllowEntry> ReadAccessList() {
  std::vector<AllowEntry> entries;
  KeyHandle k;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kModuleKey, 0, READ_CONTROL, &k.key) != ERROR_SUCCESS) {
    ADD_FAILURE() << "cannot open the key for its security";
    return entries;
  }
  DWORD size = 0;
  RegGetKeySecurity(k.key, DACL_SECURITY_INFORMATION, nullptr, &size);
  std::vector<DWORD> descriptor((size + sizeof(DWORD) - 1) / sizeof(DWORD) + 1);
  size = static_cast<DWORD>(descriptor.size() * sizeof(DWORD));
  if (RegGetKeySecurity(k.key, DACL_SECURITY_INFORMATION, descriptor.data(), &size) !=
      ERROR_SUCCESS) {
    ADD_FAILURE() << "RegGetKeySecurity failed";
    return entries;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor.data(), &present, &acl, &defaulted) || !present ||
      acl == nullptr) {
    ADD_FAILURE() << "no access list";
    return entries;
  }
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(acl, i, &raw)) {
      ADD_FAILURE() << "GetAce " << i;
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ADD_FAILURE() << "entry " << i << " has type " << int(header->AceType);
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    entries.push_back(AllowEntry{SidText(&allowed->SidStart), allowed->Mask, header->AceFlags});
  }
  return entries;
}

TEST_F(ModuleKey, ALoadCreatesTheMissingKeyWithLevelZeroAndThreeAllowEntries) {
  DeleteModuleKey();
  ASSERT_FALSE(KeyExists());

  LoadedModule dll;
  ASSERT_TRUE(dll.Loaded());

  const LevelValue level = ReadLevel();
  ASSERT_EQ(level.status, ERROR_SUCCESS);
  EXPECT_EQ(level.type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(level.size, 4u);
  EXPECT_EQ(level.value, 0u);

  // Users may read and write the values but not rewrite permissions or owner.
  const std::vector<AllowEntry> expected = {
      {"S-1-5-32-545", KEY_READ | KEY_WRITE, 0},  // 0x2001F
      {"S-1-5-32-544", KEY_ALL_ACCESS, 0},        // 0xF003F
      {"S-1-5-18", KEY_ALL_ACCESS, 0},
  };
  EXPECT_EQ(ReadAccessList(), expected);
}

TEST_F(ModuleKey, ALoadWritesLevelZeroOverAMissingOrUnreadableValue) {
  const struct {
    const char* what;
    DWORD type;
    std::vector<BYTE> data;  // empty: the value is deleted
  } cases[] = {
      {"missing", REG_NONE, {}},
      {"longer than four bytes", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetLoggingLevel(0x11);  // makes sure the key is there
    if (c.data.empty()) {
      DeleteLoggingLevel();
    } else {
      KeyHandle k;
      ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kModuleKey, 0, KEY_SET_VALUE, &k.key),
                ERROR_SUCCESS);
      ASSERT_EQ(RegSetValueExA(k.key, kLevelValue, 0, c.type, c.data.data(),
                               static_cast<DWORD>(c.data.size())),
                ERROR_SUCCESS);
    }

    DeleteFileA(LogPath().c_str());

    LoadedModule dll;
    ASSERT_TRUE(dll.Loaded());
    const LevelValue level = ReadLevel();
    ASSERT_EQ(level.status, ERROR_SUCCESS);
    EXPECT_EQ(level.type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(level.size, 4u);
    EXPECT_EQ(level.value, 0u);
    EXPECT_FALSE(FileExists(LogPath())) << "the level read as 0: no log";
    dll.Unload();
  }
}

}  // namespace
}  // namespace qentest
