// The simulated registry, drive C:, system information, debugger output and
// loader: the error codes and facts the module's log and discovery rely on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/sim/sim.h"
#include "platform/system.h"

namespace {

// Resets the machine on both sides of each test, so that a test neither sees an earlier one's
// keys, files and injected failures nor leaves its own.
class SimMachine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim::Reset()); }
  void TearDown() override { sim::Reset(); }
};

// A registry key closed at the end of the test.
struct Key {
  // Filled in by the open and create calls through its address. It stays null when they fail, and
  // then nothing is closed.
  plat::RegKey k = nullptr;
  ~Key() {
    if (k != nullptr) plat::RegistryClose(k);
  }
};

// A file handle closed at the end of the test.
struct File {
  // Holds whatever OpenPath returned, so a failed open can be kept here and examined; only a valid
  // handle is closed.
  plat::Handle h;
  explicit File(plat::Handle handle) : h(handle) {}
  ~File() {
    if (plat::IsValid(h)) plat::CloseObject(h);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

// Reads the file through the host and past the simulated file calls, so it shows what really
// reached the disk. A file that cannot be opened also gives "", so an empty result alone does not
// prove that the file exists.
std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Relative to HKLM, the form that both the plat calls, next to kHklm, and the sim helpers take.
const char kKey[] = "SOFTWARE\\Maker\\Product";

// ---------------------------------------------------------------- registry

TEST_F(SimMachine, RegistryCreateMakesIntermediateKeysAndReportsWhetherItCreated) {
  const size_t keyHandles = sim::OpenHandleCount(sim::Kind::RegKey);
  Key a;
  bool created = false;
  // Neither SOFTWARE nor Maker exists yet, so a single call has to make all three levels.
  ASSERT_EQ(plat::RegistryCreate(plat::kHklm, kKey, plat::kKeyAllAccess, &a.k, &created), 0);
  EXPECT_TRUE(created);
  EXPECT_TRUE(sim::KeyExists("SOFTWARE\\Maker"));
  Key b;
  ASSERT_EQ(plat::RegistryCreate(plat::kHklm, "software\\MAKER\\product", plat::kKeyAllAccess,
                                 &b.k, &created),
            0);
  EXPECT_FALSE(created);  // names compare without regard to case
  EXPECT_EQ(sim::RegSubkeys("SOFTWARE"), std::vector<std::string>{"Maker"});  // case kept
  // One handle for each of the two calls, although both name the same key, and none left open for
  // the intermediate keys.
  EXPECT_EQ(sim::OpenHandleCount(sim::Kind::RegKey), keyHandles + 2);
}

TEST_F(SimMachine, RegistryGivesWindowsErrorCodes) {
  sim::RegSetDword(kKey, "Small", 7);
  sim::RegSetString(kKey, "Text", "hello");  // 6 bytes with the zero
  Key key;
  ASSERT_EQ(plat::RegistryOpen(plat::kHklm, kKey, plat::kKeyRead, &key.k), 0);

  Key missing;
  EXPECT_EQ(plat::RegistryOpen(plat::kHklm, "SOFTWARE\\Nobody", plat::kKeyRead, &missing.k),
            2);
  EXPECT_EQ(missing.k, nullptr);

  // `capacity` goes in as the buffer size and `sizeAfter` is what the call leaves in the same
  // variable. For a buffer that is too small that is the size needed: "Text" with 5 gives 6. For
  // an absent value the size stays as it was.
  struct Case {
    const char* name;
    uint32_t capacity;
    int32_t result;
    uint32_t sizeAfter;
  };
  const Case cases[] = {
      {"Small", 4, 0, 4},
      {"Small", 8, 0, 4},
      {"Small", 3, plat::err::kMoreData, 4},
      {"Text", 6, 0, 6},
      {"Text", 5, plat::err::kMoreData, 6},
      {"Absent", 8, plat::err::kFileNotFound, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.capacity));
    char buffer[8] = {};
    uint32_t size = c.capacity;
    // A marker that is neither of the two types used here, so a type that was not written would be
    // noticed.
    uint32_t type = 0xFFFF;
    EXPECT_EQ(plat::RegistryQueryValue(key.k, c.name, &type, buffer, &size), c.result);
    EXPECT_EQ(size, c.sizeAfter);
    if (c.result == 0) {
      EXPECT_EQ(type, std::string(c.name) == "Text" ? plat::kRegSz : plat::kRegDword);
    }
  }
  // Without a buffer the call only asks for the size, and it succeeds even though the size passed
  // in is 0.
  uint32_t size = 0;
  EXPECT_EQ(plat::RegistryQueryValue(key.k, "Text", nullptr, nullptr, &size), 0);
  EXPECT_EQ(size, 6u);

  // A read-only handle cannot write.
  const uint32_t one = 1;
  EXPECT_EQ(plat::RegistrySetValue(key.k, "Small", plat::kRegDword, &one, 4),
            plat::err::kAccessDenied);

  ASSERT_EQ(plat::RegistryClose(key.k), 0);
  // The handle is no longer valid after the first close, and a second close says so with a code of
  // its own.
  EXPECT_EQ(plat::RegistryClose(key.k), plat::err::kInvalidHandle);
  // Cleared by hand so that the destructor does not close the key yet again.
  key.k = nullptr;
}

TEST_F(SimMachine, SubkeyWalkIsAlphabeticalAndEndsWithNoMoreItems) {
  // Created out of order, so the walk's order cannot simply be the order of creation.
  for (const char* name : {"beta", "Alpha", "gamma"}) {
    sim::RegSetDword(std::string(kKey) + "\\" + name, "v", 1);
  }
  Key key;
  ASSERT_EQ(plat::RegistryOpen(plat::kHklm, kKey, plat::kKeyRead, &key.k), 0);
  std::vector<std::string> names;
  // The loop has no bound of its own: it ends at kNoMoreItems, and any other code but 0 stops the
  // test.
  for (uint32_t i = 0;; ++i) {
    char name[16];
    // Goes in as the buffer's size, with room for the zero, and comes back as the name's length
    // without it, so it must be set again on every pass.
    uint32_t length = sizeof name;
    const int32_t rc = plat::RegistryEnumSubkey(key.k, i, name, &length);
    if (rc == plat::err::kNoMoreItems) break;
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(length, std::strlen(name));
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma"}));

  char shortName[5];  // "Alpha" needs 6 with the zero
  uint32_t length = sizeof shortName;
  EXPECT_EQ(plat::RegistryEnumSubkey(key.k, 0, shortName, &length), plat::err::kMoreData);
}

// Keys are found in any case of the letters, and only of the letters: the
// names below are as long as the module's device keys and differ early, late,
// or by a character 0x20 away from another that is no letter.
TEST_F(SimMachine, KeysAreFoundInAnyCaseOfTheirLettersOnly) {
  const std::string made =
      "##?#USB#Vid_1234&Pid_0042#AB12CD#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
  // Neighbours that sort just before and just after the wanted key and share most of its name, so
  // that a search which stops early or lands one place off finds the wrong key.
  for (const char* sibling :
       {"##?#USB#Vid_1234&Pid_0041#X", "##?#USB#Vid_1234&Pid_0043#X", "zz"}) {
    sim::RegSetDword(std::string(kKey) + "\\" + sibling, "v", 1);
  }
  sim::RegSetDword(std::string(kKey) + "\\" + made, "v", 7);
  struct Case {
    std::string name;
    bool found;
  };
  // '{' is 0x7B and '[' is 0x5B, '}' is 0x7D and ']' is 0x5D, and '#' is 0x23 against 0x03: each
  // pair differs only by 0x20, as 'a' and 'A' do. Folding case by masking that bit would wrongly
  // match them. The rows one character short and one too long rule out a match on a prefix.
  const Case cases[] = {
      {made, true},
      {"##?#usb#VID_1234&PID_0042#ab12cd#{28D78FAD-5A12-11D1-AE5B-0000F803A8C2}", true},
      {"##?#USB#Vid_1234&Pid_0042#AB12CD#{28d78fad-5a12-11d1-ae5b-0000f803a8C2}", true},
      {"##?#USB#Vid_1234&Pid_0042#AB12CD#[28d78fad-5a12-11d1-ae5b-0000f803a8c2}", false},  // { and [
      {"##?#USB#Vid_1234&Pid_0042#AB12CD#{28d78fad-5a12-11d1-ae5b-0000f803a8c2]", false},  // } and ]
      {"##?#USB#Vid_1234&Pid_0042#AB12CD#{28d78fad-5a12-11d1-ae5b-0000f803a8c2", false},
      {"\x03\x03?\x03USB#Vid_1234&Pid_0042#AB12CD#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}", false},
      {"##?#USB#Vid_1234&Pid_0042#AB12CD#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each opened key is closed before the next row.
    Key key;
    const std::string path = std::string(kKey) + "\\" + c.name;
    EXPECT_EQ(plat::RegistryOpen(plat::kHklm, path.c_str(), plat::kKeyRead, &key.k),
              c.found ? 0 : plat::err::kFileNotFound);
  }
}

TEST_F(SimMachine, DeletedKeyFailsThroughHandlesStillOpen) {
  sim::RegSetDword(kKey, "v", 1);
  Key key;
  ASSERT_EQ(plat::RegistryOpen(plat::kHklm, kKey, plat::kKeyAllAccess, &key.k), 0);
  // Deletes the parent, so the key goes as part of the tree while `key` still refers to it.
  ASSERT_TRUE(sim::RegDeleteTree("SOFTWARE\\Maker"));
  EXPECT_FALSE(sim::KeyExists(kKey));
  uint32_t value = 0;
  uint32_t size = 4;
  // The handle itself was good and the value did exist, so the code differs from the 2 that a
  // missing key gives in the test above.
  EXPECT_EQ(plat::RegistryQueryValue(key.k, "v", nullptr, &value, &size), 1018);
}

TEST_F(SimMachine, AccessListRoundTripsAndCanBeMadeToFail) {
  Key key;
  bool created = false;
  ASSERT_EQ(plat::RegistryCreate(plat::kHklm, kKey, plat::kKeyAllAccess, &key.k, &created), 0);
  // A new key starts without an access list of its own, and asking for the list then gives an
  // empty one.
  EXPECT_FALSE(sim::KeyHasAccessList(kKey));
  EXPECT_TRUE(sim::KeyAccessList(kKey).empty());

  const plat::AccessEntry entries[] = {
      {plat::Principal::BuiltinUsers, plat::kKeyRead | plat::kKeyWrite},
      {plat::Principal::BuiltinAdministrators, plat::kKeyAllAccess},
      {plat::Principal::LocalSystem, plat::kKeyAllAccess},
  };
  // Applies to the next call only: the first attempt fails and leaves the key as it was, and the
  // same call repeated succeeds.
  sim::FailNextAccessList();
  EXPECT_FALSE(plat::RegistrySetAccessList(key.k, entries, 3));
  EXPECT_FALSE(sim::KeyHasAccessList(kKey));

  ASSERT_TRUE(plat::RegistrySetAccessList(key.k, entries, 3));
  const std::vector<plat::AccessEntry> back = sim::KeyAccessList(kKey);
  // Stops the test on a wrong size, because the loop below indexes `back`. Entries must come back
  // in the order given.
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back[i].who, entries[i].who);
    EXPECT_EQ(back[i].mask, entries[i].mask);
  }

  // Changing the access list needs a handle with that right.
  Key writeOnly;
  ASSERT_EQ(plat::RegistryOpen(plat::kHklm, kKey, plat::kKeyWrite, &writeOnly.k), 0);
  EXPECT_FALSE(plat::RegistrySetAccessList(writeOnly.k, entries, 1));
  // This call returns only a bool, so the reason has to be read from LastError, unlike the
  // registry calls that return their code directly.
  EXPECT_EQ(plat::LastError(), plat::err::kAccessDenied);
  // The refused call tried to set a single entry; the three from before must still be there.
  EXPECT_EQ(sim::KeyAccessList(kKey).size(), 3u);
}

TEST_F(SimMachine, ProcessWithoutRightsReadsHklmAndWritesOnlyWhereAnAccessListAllows) {
  // Both keys and the access list are made while HKLM is still writable. Once it is not, opening
  // the key with full access, which setting the list needs, would itself be refused.
  sim::RegSetDword(kKey, "v", 1);
  sim::RegSetDword("SOFTWARE\\Open", "v", 1);
  {
    Key k;
    ASSERT_EQ(plat::RegistryOpen(plat::kHklm, "SOFTWARE\\Open", plat::kKeyAllAccess, &k.k), 0);
    const plat::AccessEntry users[] = {
        {plat::Principal::BuiltinUsers, plat::kKeyRead | plat::kKeyWrite}};
    ASSERT_TRUE(plat::RegistrySetAccessList(k.k, users, 1));
  }
  // From here on a key can be written only as far as its own access list grants.
  sim::SetHklmWritable(false);

  struct Case {
    const char* path;
    uint32_t access;
    int32_t open;
  };
  // The list on SOFTWARE\Open grants users read and write. Full access asks for more than that and
  // is refused as a whole; it is not cut down to the granted part.
  const Case cases[] = {
      {kKey, plat::kKeyRead, 0},
      {kKey, plat::kKeyWrite, plat::err::kAccessDenied},
      {kKey, plat::kKeyAllAccess, plat::err::kAccessDenied},
      {"SOFTWARE\\Open", plat::kKeyRead | plat::kKeyWrite, 0},
      {"SOFTWARE\\Open", plat::kKeyAllAccess, plat::err::kAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.access));
    Key k;
    EXPECT_EQ(plat::RegistryOpen(plat::kHklm, c.path, c.access, &k.k), c.open);
    // Starts as true, so the check below holds only if the call writes the flag, even when it is
    // refused.
    bool created = true;
    Key viaCreate;
    // For a key that exists, create must obey the same access rules as open and give the same
    // code.
    EXPECT_EQ(plat::RegistryCreate(plat::kHklm, c.path, c.access, &viaCreate.k, &created), c.open);
    EXPECT_FALSE(created);
  }
  Key open;
  ASSERT_EQ(plat::RegistryOpen(plat::kHklm, "SOFTWARE\\Open", plat::kKeyRead | plat::kKeyWrite,
                               &open.k),
            0);
  const uint32_t two = 2;
  EXPECT_EQ(plat::RegistrySetValue(open.k, "v", plat::kRegDword, &two, 4), 0);

  Key fresh;
  bool created = true;
  EXPECT_EQ(plat::RegistryCreate(plat::kHklm, "SOFTWARE\\New", plat::kKeyAllAccess, &fresh.k,
                                 &created),
            plat::err::kAccessDenied);
  // A refused create must not leave an empty key behind.
  EXPECT_FALSE(sim::KeyExists("SOFTWARE\\New"));
}

TEST_F(SimMachine, ResetEmptiesTheRegistry) {
  sim::RegSetDword(kKey, "v", 1);
  ASSERT_TRUE(sim::Reset());
  EXPECT_FALSE(sim::KeyExists("SOFTWARE"));
  uint32_t v = 0;
  // The helper reports a value under a missing key as absent and does not make the key.
  EXPECT_FALSE(sim::RegGetDword(kKey, "v", &v));
}

// ---------------------------------------------------------------- drive C:

TEST_F(SimMachine, DriveCNamesMapIntoTheHostDirectory) {
  // Made on the host first because opening a file creates the file only and not its directories.
  ASSERT_EQ(::mkdir((sim::CDrivePath() + "/dir").c_str(), 0755), 0);
  struct Case {
    const char* name;
    const char* hostRelative;
  };
  // Covers a drive letter in either case, both kinds of slash, and dot segments:
  // "dir\..\dir\.\c.log" goes into dir, out, in again and stays, which leaves dir/c.log.
  const Case cases[] = {
      {"C:\\a.log", "a.log"},
      {"c:/b.log", "b.log"},
      {"C:\\dir\\..\\dir\\.\\c.log", "dir/c.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File f(plat::OpenPath(c.name, plat::kGenericWrite, plat::kFileShareRead, nullptr,
                          plat::kCreateAlways, plat::kFileFlagWriteThrough, nullptr));
    ASSERT_TRUE(plat::IsValid(f.h));
    uint32_t written = 0;
    ASSERT_TRUE(plat::WriteToFile(f.h, "line\n", 5, &written));
    EXPECT_EQ(written, 5u);
    const std::string host = sim::CDrivePath() + "/" + c.hostRelative;
    EXPECT_EQ(sim::HostPath(c.name), host);
    // Read while the handle is still open, so the bytes must have reached the host by the time the
    // write returns.
    EXPECT_EQ(ReadHostFile(host), "line\n");
  }
}

TEST_F(SimMachine, OpenGivesCreateFileResultsAndErrors) {
  const std::string existing = sim::CDrivePath() + "/old.log";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the simulated machine opens it.
  std::ofstream(existing) << "old contents";

  struct Case {
    const char* name;
    uint32_t disposition;
    bool opens;
    uint32_t lastError;
  };
  // The rows share one drive and run in order. An open can succeed and still set a last error:
  // OPEN_ALWAYS and CREATE_ALWAYS report kAlreadyExists for a file that was there, while
  // OPEN_EXISTING reports 0.
  const Case cases[] = {
      {"C:\\old.log", plat::kOpenAlways, true, plat::err::kAlreadyExists},
      {"C:\\old.log", plat::kOpenExisting, true, 0},
      {"C:\\new.log", plat::kOpenAlways, true, 0},
      {"C:\\missing.log", plat::kOpenExisting, false, plat::err::kFileNotFound},
      {"C:\\no\\such\\dir.log", plat::kCreateAlways, false, plat::err::kPathNotFound},
      {"D:\\other.log", plat::kCreateAlways, false, plat::err::kPathNotFound},
      {"relative.log", plat::kCreateAlways, false, plat::err::kPathNotFound},
      {"C:\\", plat::kOpenExisting, false, plat::err::kAccessDenied},  // a directory
      {"C:\\old.log", 9, false, plat::err::kInvalidParameter},
      // Last: truncates what OPEN_ALWAYS above kept.
      {"C:\\old.log", plat::kCreateAlways, true, plat::err::kAlreadyExists},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.disposition));
    // A value that no row expects. A row expecting 0 therefore passes only if the successful open
    // really clears the last error.
    plat::SetLastErrorCode(12345);
    File f(plat::OpenPath(c.name, plat::kGenericWrite, plat::kFileShareRead, nullptr,
                          c.disposition, plat::kFileAttributeNormal, nullptr));
    EXPECT_EQ(plat::IsValid(f.h), c.opens);
    if (!c.opens) {
      EXPECT_EQ(f.h, plat::kInvalidHandle);
    }
    EXPECT_EQ(plat::LastError(), c.lastError);
  }
  // Empty only because the last row truncated the file; the earlier opens of it must have left the
  // contents alone.
  EXPECT_EQ(ReadHostFile(existing), "");
}

TEST_F(SimMachine, FileLinksTellPlainFilesFromLinks) {
  const std::string dir = sim::CDrivePath();
  std::ofstream(dir + "/plain.log") << "x";
  std::ofstream(dir + "/target.log") << "target";
  // A hard link is a second name for the same file, so opening it shows a plain file with a count
  // of 2. The symbolic link made next is a file of its own, with a count of 1.
  ASSERT_EQ(::link((dir + "/target.log").c_str(), (dir + "/hard.log").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/plain.log").c_str(), (dir + "/soft.log").c_str()), 0);

  struct Case {
    const char* name;
    uint32_t flags;
    bool plainFile;
    uint32_t linkCount;
  };
  const uint32_t noFollow = plat::kFileFlagOpenReparsePoint;
  // soft.log appears twice: with the flag the handle is on the link itself, without it on
  // plain.log, and only the second counts as a plain file.
  const Case cases[] = {
      {"C:\\plain.log", noFollow, true, 1},
      {"C:\\hard.log", noFollow, true, 2},
      {"C:\\soft.log", noFollow, false, 1},  // the link itself
      {"C:\\soft.log", 0, true, 1},          // followed to plain.log
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
    File f(plat::OpenPath(c.name, plat::kGenericWrite, plat::kFileShareRead, nullptr,
                          plat::kOpenAlways, c.flags, nullptr));
    ASSERT_TRUE(plat::IsValid(f.h));
    plat::FileLinkInfo info{};
    ASSERT_TRUE(plat::QueryFileLinks(f.h, &info));
    EXPECT_EQ(info.plainFile, c.plainFile);
    EXPECT_EQ(info.linkCount, c.linkCount);
    if (!c.plainFile) {
      // A handle on the link itself touches neither the link nor its target.
      uint32_t written = 1;
      EXPECT_FALSE(plat::WriteToFile(f.h, "y", 1, &written));
      EXPECT_EQ(written, 0u);
      EXPECT_FALSE(plat::TruncateFile(f.h));
    }
  }
  // Rows opened this file directly and through its link, and tried a write on the link. Its one
  // byte must have survived all of them.
  EXPECT_EQ(ReadHostFile(dir + "/plain.log"), "x");
}

TEST_F(SimMachine, TruncateEmptiesTheFileAndRewinds) {
  File f(plat::OpenPath("C:\\t.log", plat::kGenericWrite, 0, nullptr, plat::kCreateAlways, 0,
                        nullptr));
  ASSERT_TRUE(plat::IsValid(f.h));
  uint32_t written = 0;
  ASSERT_TRUE(plat::WriteToFile(f.h, "hello", 5, &written));
  ASSERT_TRUE(plat::TruncateFile(f.h));
  // Lands at the start only if truncating also moved the position back. With the position left at
  // 5, the file would be five zero bytes followed by "x".
  ASSERT_TRUE(plat::WriteToFile(f.h, "x", 1, &written));
  EXPECT_EQ(ReadHostFile(sim::HostPath("C:\\t.log")), "x");

  File readOnly(plat::OpenPath("C:\\t.log", plat::kGenericRead, 0, nullptr, plat::kOpenExisting,
                               0, nullptr));
  EXPECT_FALSE(plat::WriteToFile(readOnly.h, "z", 1, &written));
  EXPECT_EQ(plat::LastError(), plat::err::kAccessDenied);
  EXPECT_FALSE(plat::TruncateFile(readOnly.h));

  // A live handle of the wrong kind: the write must look at what the handle is and not only
  // whether it is open.
  plat::Handle mutex = plat::CreateMutexObject();
  EXPECT_FALSE(plat::WriteToFile(mutex, "z", 1, &written));
  EXPECT_EQ(plat::LastError(), plat::err::kInvalidHandle);
  plat::CloseObject(mutex);
}

TEST_F(SimMachine, InjectedOpenFailuresHitTheNextOpens) {
  const size_t fileHandles = sim::OpenHandleCount(sim::Kind::File);
  // One open is to fail, with 32 as its last error. The second open passes the same arguments and
  // succeeds, so the failure came from the injection and was used up by it.
  sim::FailNextFileOpens(1, 32);
  File first(plat::OpenPath("C:\\f.log", plat::kGenericWrite, 0, nullptr, plat::kCreateAlways,
                            0, nullptr));
  EXPECT_EQ(first.h, plat::kInvalidHandle);
  EXPECT_EQ(plat::LastError(), 32u);
  File second(plat::OpenPath("C:\\f.log", plat::kGenericWrite, 0, nullptr, plat::kCreateAlways,
                             0, nullptr));
  EXPECT_TRUE(plat::IsValid(second.h));
  // Only `second` adds a handle; the failed open must not leave one behind.
  EXPECT_EQ(sim::OpenHandleCount(sim::Kind::File), fileHandles + 1);
}

// A write on another thread of the simulated machine, to a file it is given.
uint32_t WriteHeld(void* file) {
  uint32_t written = 0;
  // The thread argument is the file handle itself and not a pointer to it. The result becomes the
  // thread's exit code, 1 for a write that succeeded.
  return plat::WriteToFile(static_cast<plat::Handle>(file), "held", 4, &written) ? 1 : 0;
}

TEST_F(SimMachine, HeldWritesWaitUntilTheHoldIsLiftedOrTheirThreadIsEnded) {
  File f(plat::OpenPath("C:\\h.log", plat::kGenericWrite, 0, nullptr, plat::kCreateAlways, 0,
                        nullptr));
  ASSERT_TRUE(plat::IsValid(f.h));
  const uint64_t before = sim::FileWriteCount();
  sim::HoldFileWrites(true);

  // Lifted: the write goes on and counts.
  uint32_t id = 0;
  plat::Handle writer = plat::StartThread(WriteHeld, f.h, false, &id);
  // Returns once the writer is stuck in the hold. Without it the empty file below might only mean
  // that the thread had not got that far.
  sim::WaitForHeldFileWrites(1);
  EXPECT_EQ(ReadHostFile(sim::HostPath("C:\\h.log")), "");
  sim::HoldFileWrites(false);
  // The exit code is read after the thread has ended, so it is the one WriteHeld returned.
  ASSERT_EQ(plat::WaitForObject(writer, plat::kInfinite), plat::kWaitSignalled);
  uint32_t exitCode = 0;
  ASSERT_TRUE(plat::GetThreadExitCode(writer, &exitCode));
  EXPECT_EQ(exitCode, 1u);
  plat::CloseObject(writer);
  EXPECT_EQ(ReadHostFile(sim::HostPath("C:\\h.log")), "held");
  EXPECT_EQ(sim::FileWriteCount(), before + 1);

  // Ended by force in the hold: nothing is written.
  sim::HoldFileWrites(true);
  writer = plat::StartThread(WriteHeld, f.h, false, &id);
  sim::WaitForHeldFileWrites(1);
  ASSERT_TRUE(plat::TerminateThreadObject(writer, 7));
  // No wait comes before this, so the exit code given to the terminate call must be in place as
  // soon as that call returns.
  ASSERT_TRUE(plat::GetThreadExitCode(writer, &exitCode));
  EXPECT_EQ(exitCode, 7u);
  plat::CloseObject(writer);
  // Lifted before the last checks: the ended thread's write must not go through now either. Had it
  // done so, the file would read "heldheld" and the count would be one higher.
  sim::HoldFileWrites(false);
  EXPECT_EQ(ReadHostFile(sim::HostPath("C:\\h.log")), "held");
  EXPECT_EQ(sim::FileWriteCount(), before + 1);
}

TEST_F(SimMachine, ResetGivesAFreshDrive) {
  const std::string before = sim::CDrivePath();
  std::ofstream(before + "/x.log") << "x";
  ASSERT_TRUE(sim::Reset());
  // The new drive has a path of its own, so a path obtained before a Reset must not be used after
  // it.
  EXPECT_NE(sim::CDrivePath(), before);
  EXPECT_NE(::access(before.c_str(), F_OK), 0);  // the old temporary drive is gone
  EXPECT_EQ(::access((sim::CDrivePath() + "/x.log").c_str(), F_OK), -1);
}

// ---------------------------------------------------------------- system

TEST_F(SimMachine, VersionAndWindowsDirectoryHaveDefaultsAndCanFail) {
  plat::OsVersion v{};
  ASSERT_TRUE(plat::QueryOsVersion(&v));
  EXPECT_EQ(v.platformId, 2u);
  EXPECT_EQ(v.major, 5u);
  EXPECT_EQ(v.minor, 1u);
  EXPECT_EQ(v.build, 2600u);
  sim::SetOsVersion(1, 4, 10);
  ASSERT_TRUE(plat::QueryOsVersion(&v));
  EXPECT_EQ(v.platformId, 1u);
  EXPECT_EQ(v.major, 4u);
  // Makes the query itself fail; the version set just before does not matter any more.
  sim::FailVersionQuery(true);
  EXPECT_FALSE(plat::QueryOsVersion(&v));

  char dir[64] = {};
  // On success the result is the length without the zero, 10 for "C:\WINDOWS". When the buffer is
  // too small it is the size needed with the zero, 11, and the buffer is left untouched, so a
  // caller has to compare the result with its buffer size.
  EXPECT_EQ(plat::WindowsDirectory(dir, sizeof dir), 10u);
  EXPECT_STREQ(dir, "C:\\WINDOWS");
  char small[4] = {'?', '?', '?', '?'};
  EXPECT_EQ(plat::WindowsDirectory(small, sizeof small), 11u);  // the size it needs
  EXPECT_EQ(small[0], '?');
  sim::SetWindowsDirectory("D:\\WinNT");
  EXPECT_EQ(plat::WindowsDirectory(dir, sizeof dir), 8u);
  EXPECT_STREQ(dir, "D:\\WinNT");
  // No directory at all stands for a failing call, which returns 0.
  sim::SetWindowsDirectory(std::nullopt);
  EXPECT_EQ(plat::WindowsDirectory(dir, sizeof dir), 0u);

  // Both queries have been made to fail by now, so this shows that Reset also undoes injected
  // failures and settings.
  ASSERT_TRUE(sim::Reset());
  ASSERT_TRUE(plat::QueryOsVersion(&v));
  EXPECT_EQ(v.major, 5u);
  EXPECT_EQ(plat::WindowsDirectory(dir, sizeof dir), 10u);
}

TEST_F(SimMachine, DebugOutputKeepsEveryCallInOrder) {
  plat::DebugOutput("one ");
  plat::DebugOutput("two\n");
  // An empty string adds nothing to the text but is still a call, and so has an entry of its own.
  plat::DebugOutput("");
  EXPECT_EQ(sim::DebugOutputLines(), (std::vector<std::string>{"one ", "two\n", ""}));
  EXPECT_EQ(sim::DebugOutputText(), "one two\n");

  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < 100; ++i) plat::DebugOutput("x");
    });
  }
  for (auto& w : writers) w.join();
  // The 3 entries from above plus 4 threads with 100 calls each; a call lost between threads would
  // make it fewer.
  EXPECT_EQ(sim::DebugOutputLines().size(), 403u);
  sim::ClearDebugOutput();
  EXPECT_EQ(sim::DebugOutputText(), "");
}

// ---------------------------------------------------------------- loader

TEST_F(SimMachine, LoaderRefusesWhatIsNoModule) {
  EXPECT_EQ(sim::LoadModule("/nonexistent/libnothing.so"), nullptr);
  // The error text names the library that could not be loaded, which tells this refusal from the
  // next one, where the library is found but lacks the entry point.
  EXPECT_NE(sim::LoaderError().find("libnothing"), std::string::npos);
  EXPECT_EQ(sim::LoadModule("libm.so.6"), nullptr);  // a library without DllMain
  EXPECT_NE(sim::LoaderError().find("DllMain"), std::string::npos);
  // Neither refused library may stay counted as loaded.
  EXPECT_EQ(sim::LoadedModuleCount(), 0u);
  EXPECT_FALSE(sim::FreeModule(nullptr));
}

}  // namespace
