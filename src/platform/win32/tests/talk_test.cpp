// Talking to printers through the real DLL on a machine without USB printers:
// every handle is unknown, so the exchange exports refuse it, log why and
// leave the host's words alone; a shutdown before the unload leaves a module
// that loads again; and loads and unloads leave the process's handle count
// as it was.
#include <gtest/gtest.h>
#include <windows.h>

#include <winternl.h>

#include <map>
#include <string>
#include <vector>

#include "qen2kusb.h"
#include "win32_support.h"

namespace qentest {
namespace {

using Talk = ModuleTest;

constexpr uint32_t kUnknown = 4242;

using NetWriteFn = uint32_t(__stdcall*)(uint32_t, uint8_t*, uint32_t, uint8_t*, uint16_t*,
                                        uint32_t, uint16_t*);
using HandleFn = void(__stdcall*)(uint32_t);
using StartDocFn = void(__stdcall*)(uint32_t, uint32_t);
using DeviceIdFn = uint32_t(__stdcall*)(uint32_t, char*, uint32_t*);
using ShutdownFn = void(__stdcall*)();
using EnumerateFn = uint32_t(__stdcall*)(QEN_ENUM_CALLBACK);

int32_t __stdcall IgnorePrinter(QEN_PRINTER*) { return 0; }

// The process's open handles, found by asking after every handle value in
// turn (handle values are multiples of 4; GetProcessHandleCount is not
// available everywhere the tests run), with their object type names.
std::map<uintptr_t, std::wstring> OpenHandles() {
  using QueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static const auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
  constexpr int kObjectTypeInformation = 2;
  constexpr uintptr_t kHighestValue = 0x4000;
  std::map<uintptr_t, std::wstring> open;
  for (uintptr_t value = 4; value <= kHighestValue; value += 4) {
    const HANDLE handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (!GetHandleInformation(handle, &flags)) continue;
    // The type name is a counted string at the start of the answer.
    alignas(8) unsigned char answer[512] = {};
    std::wstring type = L"?";
    if (query != nullptr && query(handle, kObjectTypeInformation, answer, sizeof answer, nullptr) == 0) {
      const auto* name = reinterpret_cast<const UNICODE_STRING*>(answer);
      if (name->Buffer != nullptr) type.assign(name->Buffer, name->Length / sizeof(wchar_t));
    }
    open[value] = type;
  }
  return open;
}

// The handles of `now` that `before` did not have and that belong to objects
// the module makes itself: its mutexes, events, semaphores, registry keys,
// files and pipes, and threads other than this one. (The module links no
// posix thread runtime, whose per-thread records would stay behind.)
std::vector<std::string> ModuleObjectsLeft(const std::map<uintptr_t, std::wstring>& before,
                                            const std::map<uintptr_t, std::wstring>& now) {
  std::vector<std::string> left;
  for (const auto& [value, type] : now) {
    if (before.count(value) != 0) continue;
    if (type == L"Thread" &&
        GetThreadId(reinterpret_cast<HANDLE>(value)) == GetCurrentThreadId()) {
      continue;
    }
    left.emplace_back(type.begin(), type.end());  // type names are ASCII
  }
  return left;
}

TEST_F(Talk, UnknownHandlesAreRefusedAndTheHostsWordsLeftAlone) {
  DeleteFileA(LogPath().c_str());
  SetLoggingLevel(0x01);
  LoadedModule dll;
  ASSERT_TRUE(dll.Loaded()) << "LoadLibraryA error " << GetLastError();
  const auto netWrite = dll.Fn<NetWriteFn>("NetWrite");
  const auto netClose = dll.Fn<HandleFn>("NetClose");
  const auto netStartDoc = dll.Fn<StartDocFn>("NetStartDoc");
  const auto netEndDoc = dll.Fn<HandleFn>("NetEndDoc");
  const auto netGetDeviceId = dll.Fn<DeviceIdFn>("NetGetDeviceIDString");
  ASSERT_TRUE(netWrite && netClose && netStartDoc && netEndDoc && netGetDeviceId);

  // Each request kind: NET_FAIL, the status word and the length word as given.
  for (const uint16_t kind : {uint16_t{NON_NPA_PRINT}, uint16_t{NPA_QUERY}, uint16_t{NPA_PRINT}}) {
    uint8_t query[] = {0xA5, 0x00, 0x03, 0x00, 0x31, 0x01};
    uint8_t answer[16] = {};
    uint16_t length = sizeof answer;
    uint16_t status = kind;
    EXPECT_EQ(netWrite(kUnknown, query, sizeof query, answer, &length, 0, &status),
              static_cast<uint32_t>(NET_FAIL));
    EXPECT_EQ(status, kind);
    EXPECT_EQ(length, sizeof answer);
  }
  netClose(kUnknown);
  netStartDoc(kUnknown, 0);
  netEndDoc(kUnknown);
  char id[8] = "unset";
  uint32_t size = sizeof id;
  EXPECT_EQ(netGetDeviceId(kUnknown, id, &size), static_cast<uint32_t>(NET_FAIL));
  EXPECT_EQ(size, sizeof id);
  EXPECT_STREQ(id, "unset");
  uint32_t asked = 0;
  EXPECT_EQ(netGetDeviceId(kUnknown, nullptr, &asked), static_cast<uint32_t>(NET_FAIL));
  EXPECT_EQ(asked, 0u);
  dll.Unload();

  const auto content = ReadWholeFile(LogPath());
  ASSERT_TRUE(content.has_value());
  const std::vector<std::string> lines = SplitLines(*content);
  const std::vector<std::string> expected = {
      Literal("Got NetWrite() - Could not validateBidiHandle, returning NET_FAIL"),
      Literal("setThreadToShutdown(4242): Exit id not found in devHbidiMap"),
      Literal("Got NetStartDoc - Could not validateBidiHandle"),
      Literal("Got NetEndDoc - Could not validateBidiHandle"),
      Literal("Got NetGetDeviceIDString - Could not validateBidiHandle, returning NET_FAIL"),
  };
  for (const std::string& text : expected) {
    EXPECT_NE(FindLine(lines, ".*" + text + ".*", 0), -1) << text << "\nfile:\n" << *content;
  }
  EXPECT_EQ(FindLine(lines, ".*NetStartDoc\\[.*", 0), -1) << "nothing may be sent";
}

// The host shuts the module down, then unloads it: detach does not shut down
// a second time, and the module loads and works again afterwards.
TEST_F(Talk, UnloadAfterShutdownAndLoadAgain) {
  for (int load = 0; load < 2; ++load) {
    LoadedModule dll;
    ASSERT_TRUE(dll.Loaded()) << "LoadLibraryA error " << GetLastError();
    const auto netEnumerate = dll.Fn<EnumerateFn>("NetEnumerate");
    const auto netShutdown = dll.Fn<ShutdownFn>("NetShutdown");
    ASSERT_TRUE(netEnumerate && netShutdown);
    EXPECT_EQ(netEnumerate(IgnorePrinter), static_cast<uint32_t>(NET_OKAY)) << "load " << load;
    netShutdown();
    netShutdown();
    const DWORD start = GetTickCount();
    dll.Unload();
    EXPECT_EQ(GetModuleHandleA(kModuleFile), nullptr);
    EXPECT_LT(GetTickCount() - start, 5000u) << "the unload should not wait for anything";
  }
}

// Load, enumerate, talk to an unknown handle, shut down (or leave that to
// detach), unload: many times, and no object of the module's stays open.
TEST_F(Talk, RepeatedLoadsLeaveNoObjectOfTheModuleOpen) {
  {
    // The first load may set up what the process keeps for good (the
    // loader's own records, the runtime's), so counting starts after it.
    LoadedModule warmUp;
    ASSERT_TRUE(warmUp.Loaded());
  }
  const std::map<uintptr_t, std::wstring> before = OpenHandles();
  ASSERT_FALSE(before.empty()) << "the process's handles are found";
  for (int round = 0; round < 20; ++round) {
    LoadedModule dll;
    ASSERT_TRUE(dll.Loaded());
    EXPECT_EQ(dll.Fn<EnumerateFn>("NetEnumerate")(IgnorePrinter), static_cast<uint32_t>(NET_OKAY));
    uint8_t data[] = {0x1B, 0x45};
    uint16_t length = 0;
    uint16_t status = NON_NPA_PRINT;
    dll.Fn<NetWriteFn>("NetWrite")(kUnknown, data, sizeof data, nullptr, &length, 0, &status);
    if (round % 2 == 0) dll.Fn<ShutdownFn>("NetShutdown")();
    dll.Unload();
    const std::vector<std::string> left = ModuleObjectsLeft(before, OpenHandles());
    EXPECT_TRUE(left.empty()) << "round " << round << ": " << left.size() << " left, the first a "
                              << (left.empty() ? "" : left[0]);
  }
}

}  // namespace
}  // namespace qentest
