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

// The exports that look a printer up and take the registry's locks (and, with
// logging on, the log's).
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

struct ImageRange {
  uintptr_t begin;
  uintptr_t end;
};

ImageRange RangeOf(HMODULE module) {
  const auto base = reinterpret_cast<uintptr_t>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return {base, base + nt->OptionalHeader.SizeOfImage};
}

// Ends the thread by force at a moment when it runs the module's own code
// (its exports, log, lookups and statically linked runtime), never inside a
// system function: a thread ended there may leave a lock of the system held
// (the heap's, the time zone's), which would wedge the test program whatever
// the module does. Returns false when the thread was never caught there.
bool EndInsideModule(HANDLE thread, ImageRange module, std::mt19937& random) {
  for (int attempt = 0; attempt < 20000; ++attempt) {
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) return false;
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;  // also waits until it really stopped
    if (GetThreadContext(thread, &context) && context.Eip >= module.begin &&
        context.Eip < module.end) {
      if (!TerminateThread(thread, 9)) return false;
      return WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0;
    }
    ResumeThread(thread);
    for (volatile uint32_t n = random() % 20000; n > 0; n = n - 1) {
    }
  }
  return false;
}

TEST_F(ReloadAndForcedEnds, ThreadsEndedByForceInsideExportsLeaveTheModuleWorking) {
  for (const uint32_t level : {0u, 0x01u}) {
    SCOPED_TRACE(level == 0 ? "logging off" : "logging on");
    SetLoggingLevel(level);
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
    const ImageRange range = RangeOf(module);

    std::mt19937 random(5 + level);
    for (int round = 0; round < 30; ++round) {
      HANDLE threads[2];
      for (HANDLE& t : threads) {
        t = CreateThread(nullptr, 0, LookUpUntilEnded, &api, 0, nullptr);
        ASSERT_NE(t, nullptr);
      }
      // Let them run into the loop, then end them inside the module.
      const LONG callsBefore = api.calls;
      for (int spin = 0; spin < 2000 && api.calls == callsBefore; ++spin) Sleep(1);
      for (HANDLE t : threads) {
        ASSERT_TRUE(EndInsideModule(t, range, random)) << "round " << round;
        CloseHandle(t);
      }
      ASSERT_TRUE(RunBounded(AnswerOnce, &api, 20000))
          << "the exports stopped answering after round " << round;
      ASSERT_TRUE(api.answered);
    }
    if (!RunBounded(Unload, module, 30000)) FAIL() << "FreeLibrary does not return";
    EXPECT_EQ(GetModuleHandleA(kModuleFile), nullptr);
  }
}

}  // namespace
}  // namespace qentest
