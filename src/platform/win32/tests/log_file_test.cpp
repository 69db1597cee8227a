// The diagnostic log on Windows: the file in the root of the Windows drive,
// its lines from attach to detach, the debugger-output lines of detach, no
// file and no output with the level 0, truncation at load, and no writing
// through a link planted at the file's name. An unload with logging on takes
// at least 2.5 s (the writer stop), so each case loads once.
#include <gtest/gtest.h>
#include <windows.h>

#include <iostream>
#include <string>
#include <vector>

#include "win32_support.h"

namespace qentest {
namespace {

using LogFile = ModuleTest;

constexpr uint32_t kTraceAndDumps = 0x11;

std::string FileLine(const std::string& body) { return std::string(kLinePrefix) + body; }

// Every line of the file carries the prefix, except the empty lines that
// follow messages with their own line feed.
void ExpectPrefixedLines(const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    EXPECT_NE(FindLine({lines[i]}, FileLine(".*"), 0), -1) << "line " << i << ": " << lines[i];
  }
}

TEST_F(LogFile, LoggingOnWritesTheAttachAndDetachLinesAndTheDebuggerLines) {
  DeleteFileA(LogPath().c_str());
  SetLoggingLevel(kTraceAndDumps);
  DebugCapture::Instance().Collect();  // what came before is not ours

  LoadedModule dll;
  ASSERT_TRUE(dll.Loaded());
  EXPECT_TRUE(FileExists(LogPath())) << LogPath() << " after the load";
  dll.Unload();
  const std::vector<std::string> debug = DebugCapture::Instance().Collect();

  const auto content = ReadWholeFile(LogPath());
  ASSERT_TRUE(content.has_value());
  const std::vector<std::string> lines = SplitLines(*content);
  ExpectPrefixedLines(lines);

  const std::vector<std::string> inOrder = {
      FileLine(Literal("QENUSB32.DLL started ")),
      FileLine(Literal("Got InitializeUSBDLL ")),
      FileLine(Literal("InitializeUSBDLL(): returning TRUE ")),
      FileLine(Literal("Gotten DLL_PROCESS_ATTACH and HAD CALLED InitializeUSBDLL() already")),
      FileLine(kStamp + Literal("Got DLL_PROCESS_DETACH  ")),
      FileLine(kStamp + Literal(" DLL_PROCESS_DETACH returning TRUE  ")),
  };
  int at = 0;
  for (const std::string& pattern : inOrder) {
    const int found = FindLine(lines, pattern, at);
    ASSERT_NE(found, -1) << "missing, or out of order: " << pattern << "\nfile:\n" << *content;
    at = found + 1;
  }

  const std::vector<std::string> debugInOrder = {
      "USB32DLL: Got DLL_PROCESS_DETACH - 2 - Cleaning up devHbidiMap \n",
      "USB32DLL: Got DLL_PROCESS_DETACH - 3 - Cleaning up devPortNameMap \n",
      "USB32DLL: Got DLL_PROCESS_DETACH - 4 - Cleaning up RegPortNameMap \n",
      "USB32DLL: DLL_PROCESS_DETACH returning TRUE\n",
  };
  size_t next = 0;
  for (const std::string& text : debug) {
    if (next < debugInOrder.size() && text == debugInOrder[next]) ++next;
  }
  EXPECT_EQ(next, debugInOrder.size()) << "debugger output lines missing or out of order";
}

TEST_F(LogFile, LoggingOffCreatesNoFileAndSendsNoDebuggerOutput) {
  DeleteFileA(LogPath().c_str());
  SetLoggingLevel(0);
  DebugCapture::Instance().Collect();

  LoadedModule dll;
  ASSERT_TRUE(dll.Loaded());
  const auto notSupported = dll.Fn<uint32_t(__stdcall*)(uint32_t, uint32_t)>("NetEnumByUNC");
  ASSERT_NE(notSupported, nullptr);
  EXPECT_EQ(notSupported(0, 0), 0u);
  EXPECT_FALSE(FileExists(LogPath()));
  dll.Unload();

  EXPECT_FALSE(FileExists(LogPath()));
  EXPECT_EQ(DebugCapture::Instance().Collect(), std::vector<std::string>{});
}

TEST_F(LogFile, ALoadTruncatesTheFileOfAnEarlierOne) {
  SetLoggingLevel(kTraceAndDumps);
  // Longer than anything one load writes, so an overwrite without truncation
  // would leave its tail.
  const std::string earlier = std::string(30000, 'x') + "\nEARLIER-TAIL\n";
  ASSERT_TRUE(WriteWholeFile(LogPath(), earlier));

  LoadedModule dll;
  ASSERT_TRUE(dll.Loaded());
  dll.Unload();

  const auto content = ReadWholeFile(LogPath());
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->find("EARLIER-TAIL"), std::string::npos);
  EXPECT_EQ(content->find("xxxx"), std::string::npos);
  const std::vector<std::string> lines = SplitLines(*content);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(FindLine({lines[0]}, FileLine(Literal("QENUSB32.DLL started ")), 0), 0) << lines[0];
}

uint32_t LinkCount(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  return ok ? info.nNumberOfLinks : 0;
}

// A link planted at the log's name must not lead the module into another file.
TEST_F(LogFile, ALinkPlantedAtTheNameIsNotWrittenThrough) {
  SetLoggingLevel(kTraceAndDumps);
  const std::string log = LogPath();
  const std::string other = log.substr(0, 3) + "qen2kusb-other.txt";
  const std::string precious = "precious contents that the module must leave alone\n";

  // Each way of planting says whether the link is really there.
  const struct {
    const char* kind;
    bool (*plant)(const std::string& link, const std::string& target);
    bool required;  // false: the platform may lack it, and the case is skipped
  } links[] = {
      {"hard link",
       [](const std::string& link, const std::string& target) {
         return CreateHardLinkA(link.c_str(), target.c_str(), nullptr) != FALSE &&
                LinkCount(target) == 2;
       },
       true},
      {"symbolic link",
       [](const std::string& link, const std::string& target) {
         if (!CreateSymbolicLinkA(link.c_str(), target.c_str(), 0)) return false;
         const DWORD attributes = GetFileAttributesA(link.c_str());
         return attributes != INVALID_FILE_ATTRIBUTES &&
                (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
       },
       false},
  };
  for (const auto& l : links) {
    SCOPED_TRACE(l.kind);
    DeleteFileA(log.c_str());
    ASSERT_TRUE(WriteWholeFile(other, precious));
    if (!l.plant(log, other)) {
      const DWORD error = GetLastError();
      DeleteFileA(log.c_str());
      DeleteFileA(other.c_str());
      // Wine 8 reports success for CreateSymbolicLinkA but makes no link.
      if (!l.required) {
        std::cout << "[ SKIPPED  ] " << l.kind << ": the platform made none\n";
        continue;
      }
      FAIL() << "cannot plant the " << l.kind << ", error " << error;
    }

    LoadedModule dll;
    ASSERT_TRUE(dll.Loaded());
    dll.Unload();

    EXPECT_EQ(ReadWholeFile(other).value_or("(gone)"), precious);
    DeleteFileA(log.c_str());
    DeleteFileA(other.c_str());
  }
}

}  // namespace
}  // namespace qentest
