// The exception guard of the real module on Windows: a bad host pointer
// faults inside NetEnumSpecificPort; the export returns NET_FAIL, logs one
// "Exception" line, and the module goes on working, on this thread and
// others, with the thread's handler chain as it was. Host memory in a guard
// page, and exceptions of other codes raised inside an export's body, are
// caught the same way.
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

// The exports every test here calls: one that faults on host memory, and two
// that show the module still answers afterwards.
struct GuardExports {
  explicit GuardExports(const LoadedModule& dll)
      : enumPort(dll.Fn<EnumPortFn>("NetEnumSpecificPort")),
        version(dll.Fn<VersionFn>("NetGetVersion")),
        open(dll.Fn<OpenFn>("NetOpen")) {}
  bool Found() const { return enumPort && version && open; }
  EnumPortFn enumPort;
  VersionFn version;
  OpenFn open;
};

const char* const kBadPointer = reinterpret_cast<const char*>(1);

int CountLines(const std::vector<std::string>& lines, const std::string& pattern) {
  int count = 0;
  for (int at = FindLine(lines, pattern, 0); at != -1; at = FindLine(lines, pattern, at + 1)) {
    ++count;
  }
  return count;
}

std::string ExceptionLine(const char* exportName) {
  return std::string(kLinePrefix) + kStamp + Literal(std::string(exportName) + " Exception");
}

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
  const GuardExports exports(dll);
  ASSERT_TRUE(exports.Found());

  void* const chain = HandlerChainHead();
  EXPECT_EQ(exports.enumPort(kBadPointer, &NoPrinterExpected), static_cast<uint32_t>(NET_FAIL));
  EXPECT_EQ(HandlerChainHead(), chain);
  EXPECT_EQ(exports.version(), 0x0102);
  EXPECT_EQ(exports.open(0x7777, nullptr), static_cast<uint32_t>(NET_FAIL));

  // A second fault is caught as well.
  EXPECT_EQ(exports.enumPort(kBadPointer, &NoPrinterExpected), static_cast<uint32_t>(NET_FAIL));
  EXPECT_EQ(HandlerChainHead(), chain);

  // And one on another thread, after which a guarded export that takes the
  // registry lock still answers.
  OtherThreadCalls calls{exports.enumPort, exports.open};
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
  EXPECT_EQ(CountLines(SplitLines(*content), ExceptionLine("NetEnumSpecificPort")), 3)
      << "one line per fault; file:\n"
      << *content;
}

using WriteFn = uint32_t(__stdcall*)(uint32_t, uint8_t*, uint32_t, uint8_t*, uint16_t*, uint32_t,
                                     uint16_t*);

// One page of host memory: committed read-write, then given `protect`.
class HostPage {
 public:
  explicit HostPage(DWORD protect, const char* text = "")
      : base_(static_cast<char*>(
            VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))) {
    lstrcpyA(base_, text);
    DWORD old = 0;
    VirtualProtect(base_, 4096, protect, &old);
  }
  ~HostPage() { VirtualFree(base_, 0, MEM_RELEASE); }
  char* Base() const { return base_; }
  bool StillGuarded() const {
    MEMORY_BASIC_INFORMATION info{};
    VirtualQuery(base_, &info, sizeof info);
    return (info.Protect & PAGE_GUARD) != 0;
  }

 private:
  char* base_;
};

// A guard page raises STATUS_GUARD_PAGE_VIOLATION at the first touch (and
// loses its flag); the host strings and numbers that the exports read first
// are there.
TEST_F(Guard, HostMemoryInAGuardPageIsCaughtInEveryExportThatReadsIt) {
  SetLoggingLevel(0x01);
  LoadedModule dll;
  ASSERT_TRUE(dll.Loaded());
  const GuardExports exports(dll);
  const auto enumSpecific = dll.Fn<EnumPortFn>("NetEnumSpecific");
  const auto write = dll.Fn<WriteFn>("NetWrite");
  ASSERT_TRUE(exports.Found() && enumSpecific && write);

  void* const chain = HandlerChainHead();
  {
    HostPage name(PAGE_READWRITE | PAGE_GUARD, "USB001");
    EXPECT_EQ(exports.enumPort(name.Base(), &NoPrinterExpected), static_cast<uint32_t>(NET_FAIL));
    EXPECT_FALSE(name.StillGuarded()) << "the export did not read the name";
    // The name is readable now: an ordinary answer, no printer on USB001.
    EXPECT_EQ(exports.enumPort(name.Base(), &NoPrinterExpected), static_cast<uint32_t>(NET_FAIL));
  }
  {
    HostPage name(PAGE_READWRITE | PAGE_GUARD, "USB002");
    EXPECT_EQ(enumSpecific(name.Base(), &NoPrinterExpected), static_cast<uint32_t>(NET_FAIL));
    EXPECT_FALSE(name.StillGuarded());
  }
  {
    // With logging on, NetWrite logs the response length and the status word.
    HostPage numbers(PAGE_READWRITE | PAGE_GUARD);
    uint16_t* const words = reinterpret_cast<uint16_t*>(numbers.Base());
    uint8_t data[4] = {};
    uint8_t response[16] = {};
    EXPECT_EQ(write(0x7777, data, sizeof data, response, &words[0], 0x42, &words[1]),
              static_cast<uint32_t>(NET_FAIL));
    EXPECT_FALSE(numbers.StillGuarded());
  }
  EXPECT_EQ(HandlerChainHead(), chain);
  EXPECT_EQ(exports.open(0x7777, nullptr), static_cast<uint32_t>(NET_FAIL));
  dll.Unload();

  const auto content = ReadWholeFile(LogPath());
  ASSERT_TRUE(content.has_value());
  const std::vector<std::string> lines = SplitLines(*content);
  EXPECT_EQ(CountLines(lines, ExceptionLine("NetEnumSpecificPort")), 1) << *content;
  EXPECT_EQ(CountLines(lines, ExceptionLine("NetEnumSpecific")), 1) << *content;
  EXPECT_EQ(CountLines(lines, ExceptionLine("NetWrite")), 1) << *content;
  EXPECT_EQ(CountLines(lines, ".*Exception.*"), 3) << *content;
}

// Exceptions of other codes, raised where the export's body reads the host's
// port name. A vectored handler, which the system asks before any frame,
// gives the access violation at the host's page another code, as if the read
// had raised it; the frames from there to the guard then see that code.
struct Recode {
  const char* page = nullptr;
  DWORD code = 0;
  int recoded = 0;
};
Recode g_recode;

LONG CALLBACK RecodeAtHostPage(EXCEPTION_POINTERS* pointers) {
  EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2 &&
      reinterpret_cast<const char*>(record->ExceptionInformation[1]) >= g_recode.page &&
      reinterpret_cast<const char*>(record->ExceptionInformation[1]) < g_recode.page + 4096) {
    record->ExceptionCode = g_recode.code;
    ++g_recode.recoded;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

TEST_F(Guard, ExceptionsOfEveryKindRaisedInTheBodyAreCaught) {
  SetLoggingLevel(0x01);
  LoadedModule dll;
  ASSERT_TRUE(dll.Loaded());
  const GuardExports exports(dll);
  ASSERT_TRUE(exports.Found());

  const DWORD codes[] = {
      0xE06D7363,  // a C++ exception thrown by a host of another compiler
      0xE0517E57,  // an application's own code
      0xC0000006,  // in-page error
      0xC0000096,  // privileged instruction
      0xC0000095,  // integer overflow
      0xC000008E,  // floating-point divide by zero
      0x80000002,  // datatype misalignment
  };
  HostPage noAccess(PAGE_NOACCESS);
  g_recode = Recode{noAccess.Base(), 0, 0};
  void* const handler = AddVectoredExceptionHandler(1, &RecodeAtHostPage);
  ASSERT_NE(handler, nullptr);
  void* const chain = HandlerChainHead();
  int calls = 0;
  for (const DWORD code : codes) {
    SCOPED_TRACE(code);
    g_recode.code = code;
    EXPECT_EQ(exports.enumPort(noAccess.Base(), &NoPrinterExpected), static_cast<uint32_t>(NET_FAIL));
    ++calls;
    EXPECT_EQ(g_recode.recoded, calls) << "the body did not meet the host's page";
    EXPECT_EQ(HandlerChainHead(), chain);
  }
  RemoveVectoredExceptionHandler(handler);
  // The module answers as before, and its registry lock is free.
  EXPECT_EQ(exports.version(), 0x0102);
  EXPECT_EQ(exports.open(0x7777, nullptr), static_cast<uint32_t>(NET_FAIL));
  dll.Unload();

  const auto content = ReadWholeFile(LogPath());
  ASSERT_TRUE(content.has_value());
  const std::vector<std::string> lines = SplitLines(*content);
  EXPECT_EQ(CountLines(lines, ExceptionLine("NetEnumSpecificPort")),
            static_cast<int>(sizeof codes / sizeof codes[0]))
      << *content;
}

}  // namespace
}  // namespace qentest
