// A host that loads and unloads the module on demand, and one whose threads are
// ended by force inside the exports: no TLS index is lost per load, and no lock
// of the module stays held for ever by an ended thread.
#include <gtest/gtest.h>
#include <windows.h>

#include <random>

#include "qen2kusb.h"
#include "win32_support.h"

namespace qentest {
namespace {

using ReloadAndForcedEnds = ModuleTest;

// Attach and detach alone must give back what they took; so must the calls.
TEST_F(ReloadAndForcedEnds, FifteenHundredLoadsKeepEveryTlsIndex) {
  for (const bool callExports : {false, true}) {
    SCOPED_TRACE(callExports ? "exports called in each load" : "no export called");
    const DWORD before = LowestFreeTlsIndex();
    const size_t freeBefore = FreeTlsIndexCount();
    ASSERT_NE(before, TLS_OUT_OF_INDEXES);
    for (int cycle = 0; cycle < 1500; ++cycle) {
      LoadedModule dll;
      ASSERT_TRUE(dll.Loaded()) << "cycle " << cycle << ", LoadLibraryA error " << GetLastError();
      if (!callExports) continue;
      const auto netOpen = dll.Fn<decltype(&::NetOpen)>("NetOpen");
      const auto version = dll.Fn<decltype(&::NetGetVersion)>("NetGetVersion");
      ASSERT_TRUE(netOpen != nullptr && version != nullptr);
      ASSERT_EQ(netOpen(1001, nullptr), static_cast<uint32_t>(NET_FAIL)) << "cycle " << cycle;
      ASSERT_EQ(version(), 0x0102u) << "cycle " << cycle;
    }
    EXPECT_EQ(LowestFreeTlsIndex(), before);
    EXPECT_EQ(FreeTlsIndexCount(), freeBefore);
  }
}

struct Api {
  decltype(&::NetOpen) open;
  decltype(&::NetGetDeviceIDString) deviceId;
  decltype(&::NetGetSpecificAddr) address;
  decltype(&::NetStartDoc) startDoc;
  decltype(&::NetEndDoc) endDoc;
  decltype(&::NetClose) close;
  decltype(&::NetGetVersion) version;
  volatile LONG calls = 0;
  bool answered = false;
};

// The exports that look a printer up and take the registry's locks; with
// logging off none of them allocates, so a forced end cannot leave the
// process heap locked.
void CallLookups(Api& api, uint32_t handle) {
  char id[16];
  uint32_t size = sizeof id;
  uint8_t address[QEN_ADDR_MIN_SIZE];
  api.open(handle, nullptr);
  api.deviceId(handle, id, &size);
  api.address(handle, address);
  api.startDoc(handle, 0);
  api.endDoc(handle);
  api.close(handle);
}

DWORD WINAPI LookUpUntilEnded(void* raw) {
  Api& api = *static_cast<Api*>(raw);
  for (uint32_t handle = 1001;; handle = handle == 1010 ? 1001 : handle + 1) {
    CallLookups(api, handle);
    InterlockedIncrement(&api.calls);
  }
}

DWORD WINAPI AnswerOnce(void* raw) {
  Api& api = *static_cast<Api*>(raw);
  CallLookups(api, 1001);
  api.answered = api.open(1001, nullptr) == static_cast<uint32_t>(NET_FAIL) &&
                 api.version() == 0x0102;
  return 0;
}

DWORD WINAPI Unload(void* raw) {
  return FreeLibrary(static_cast<HMODULE>(raw)) ? 0 : 1;
}

TEST_F(ReloadAndForcedEnds, ThreadsEndedByForceInsideExportsLeaveTheModuleWorking) {
  HMODULE module = LoadLibraryA(kModuleFile);
  ASSERT_NE(module, nullptr);
  Api api{};
  api.open = reinterpret_cast<decltype(api.open)>(GetProcAddress(module, "NetOpen"));
  api.deviceId =
      reinterpret_cast<decltype(api.deviceId)>(GetProcAddress(module, "NetGetDeviceIDString"));
  api.address =
      reinterpret_cast<decltype(api.address)>(GetProcAddress(module, "NetGetSpecificAddr"));
  api.startDoc = reinterpret_cast<decltype(api.startDoc)>(GetProcAddress(module, "NetStartDoc"));
  api.endDoc = reinterpret_cast<decltype(api.endDoc)>(GetProcAddress(module, "NetEndDoc"));
  api.close = reinterpret_cast<decltype(api.close)>(GetProcAddress(module, "NetClose"));
  api.version = reinterpret_cast<decltype(api.version)>(GetProcAddress(module, "NetGetVersion"));
  ASSERT_TRUE(api.open && api.deviceId && api.address && api.startDoc && api.endDoc &&
              api.close && api.version);

  std::mt19937 random(5);
  for (int round = 0; round < 30; ++round) {
    HANDLE threads[2];
    for (HANDLE& t : threads) {
      t = CreateThread(nullptr, 0, LookUpUntilEnded, &api, 0, nullptr);
      ASSERT_NE(t, nullptr);
    }
    // Let them run into the loop, then end them wherever they are.
    const LONG callsBefore = api.calls;
    for (int spin = 0; spin < 2000 && api.calls == callsBefore; ++spin) Sleep(1);
    for (volatile uint32_t n = random() % 200000; n > 0; n = n - 1) {
    }
    for (HANDLE t : threads) {
      ASSERT_TRUE(TerminateThread(t, 9));
      ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
      CloseHandle(t);
    }
    ASSERT_TRUE(RunBounded(AnswerOnce, &api, 20000))
        << "the exports stopped answering after round " << round;
    ASSERT_TRUE(api.answered);
  }
  if (!RunBounded(Unload, module, 30000)) FAIL() << "FreeLibrary does not return";
  EXPECT_EQ(GetModuleHandleA(kModuleFile), nullptr);
}

}  // namespace
}  // namespace qentest
