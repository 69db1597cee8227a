// A host that loads and unloads the module on demand, and one whose threads are
// ended by force inside the exports: no TLS index is lost per load, and no lock
// of the module stays held for ever by an ended thread.
#include <gtest/gtest.h>
#include <windows.h>

#include <random>

#include "qen2kusb.h"
#include "support/printer_lookups.h"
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

// The exports under their own names, as CallPrinterLookups takes them.
struct Api {
  decltype(&::NetOpen) NetOpen;
  decltype(&::NetGetDeviceIDString) NetGetDeviceIDString;
  decltype(&::NetGetSpecificAddr) NetGetSpecificAddr;
  decltype(&::NetStartDoc) NetStartDoc;
  decltype(&::NetEndDoc) NetEndDoc;
  decltype(&::NetClose) NetClose;
  decltype(&::NetGetVersion) NetGetVersion;
  volatile LONG calls = 0;
  bool answered = false;
};

DWORD WINAPI LookUpUntilEnded(void* raw) {
  Api& api = *static_cast<Api*>(raw);
  for (uint32_t handle = kFirstUnknownHandle;; handle = NextUnknownHandle(handle)) {
    CallPrinterLookups(api, handle);
    InterlockedIncrement(&api.calls);
  }
}

DWORD WINAPI AnswerOnce(void* raw) {
  Api& api = *static_cast<Api*>(raw);
  CallPrinterLookups(api, kFirstUnknownHandle);
  api.answered = api.NetOpen(kFirstUnknownHandle, nullptr) == static_cast<uint32_t>(NET_FAIL) &&
                 api.NetGetVersion() == 0x0102;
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
#define QEN_LOOK_UP(name) \
  api.name = reinterpret_cast<decltype(api.name)>(GetProcAddress(module, #name))
    QEN_LOOK_UP(NetOpen);
    QEN_LOOK_UP(NetGetDeviceIDString);
    QEN_LOOK_UP(NetGetSpecificAddr);
    QEN_LOOK_UP(NetStartDoc);
    QEN_LOOK_UP(NetEndDoc);
    QEN_LOOK_UP(NetClose);
    QEN_LOOK_UP(NetGetVersion);
#undef QEN_LOOK_UP
    ASSERT_TRUE(api.NetOpen && api.NetGetDeviceIDString && api.NetGetSpecificAddr &&
                api.NetStartDoc && api.NetEndDoc && api.NetClose && api.NetGetVersion);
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
