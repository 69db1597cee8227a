// The exception guard of the real module on Windows: a bad host pointer
// faults inside NetEnumSpecificPort; the export returns NET_FAIL, logs one
// "Exception" line, and the module goes on working, on this thread and
// others, with the thread's handler chain as it was.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "qen2kusb.h"
#include "win32_support.h"

namespace qentest {
namespace {

using Guard = ModuleTest;

using EnumPortFn = uint32_t(__stdcall*)(const char*, QEN_ENUM_CALLBACK);
using VersionFn = uint16_t(__stdcall*)();
using OpenFn = uint32_t(__stdcall*)(uint32_t, QEN_PACKET_CALLBACK);

int32_t __stdcall NoPrinterExpected(QEN_PRINTER*) { return 0; }

const char* const kBadPointer = reinterpret_cast<const char*>(1);

struct OtherThreadCalls {
  EnumPortFn enumPort;
  OpenFn open;
  uint32_t faultResult = 0xFFFFFFFFu;
  uint32_t openResult = 0xFFFFFFFFu;
  bool chainKept = false;
};

DWORD WINAPI CallOnOtherThread(void* raw) {
  auto* calls = static_cast<OtherThreadCalls*>(raw);
  void* const chain = HandlerChainHead();
  calls->faultResult = calls->enumPort(kBadPointer, &NoPrinterExpected);
  calls->chainKept = HandlerChainHead() == chain;
  calls->openResult = calls->open(0x7777, nullptr);
  return 0;
}

TEST_F(Guard, ABadHostPointerGivesTheTableResultAndTheModuleGoesOn) {
  SetLoggingLevel(0x11);
  LoadedModule dll;
  ASSERT_TRUE(dll.Loaded());
  const auto enumPort = dll.Fn<EnumPortFn>("NetEnumSpecificPort");
  const auto version = dll.Fn<VersionFn>("NetGetVersion");
  const auto open = dll.Fn<OpenFn>("NetOpen");
  ASSERT_TRUE(enumPort && version && open);

  void* const chain = HandlerChainHead();
  EXPECT_EQ(enumPort(kBadPointer, &NoPrinterExpected), static_cast<uint32_t>(NET_FAIL));
  EXPECT_EQ(HandlerChainHead(), chain);
  EXPECT_EQ(version(), 0x0102);
  EXPECT_EQ(open(0x7777, nullptr), static_cast<uint32_t>(NET_FAIL));

  // A second fault is caught as well.
  EXPECT_EQ(enumPort(kBadPointer, &NoPrinterExpected), static_cast<uint32_t>(NET_FAIL));
  EXPECT_EQ(HandlerChainHead(), chain);

  // And one on another thread, after which a guarded export that takes the
  // registry lock still answers.
  OtherThreadCalls calls{enumPort, open};
  HANDLE thread = CreateThread(nullptr, 0, &CallOnOtherThread, &calls, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  const DWORD waited = WaitForSingleObject(thread, 20000);
  CloseHandle(thread);
  ASSERT_EQ(waited, WAIT_OBJECT_0) << "the other thread hangs";
  EXPECT_EQ(calls.faultResult, static_cast<uint32_t>(NET_FAIL));
  EXPECT_TRUE(calls.chainKept);
  EXPECT_EQ(calls.openResult, static_cast<uint32_t>(NET_FAIL));

  dll.Unload();

  const auto content = ReadWholeFile(LogPath());
  ASSERT_TRUE(content.has_value());
  const std::vector<std::string> lines = SplitLines(*content);
  const std::string exceptionLine =
      std::string(kLinePrefix) + kStamp + Literal("NetEnumSpecificPort Exception");
  int count = 0;
  for (int at = FindLine(lines, exceptionLine, 0); at != -1;
       at = FindLine(lines, exceptionLine, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3) << "one line per fault; file:\n" << *content;
}

}  // namespace
}  // namespace qentest
