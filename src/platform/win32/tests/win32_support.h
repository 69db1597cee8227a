// Helpers of the Windows tests: the module loaded by LoadLibraryA, calls that
// measure the callee's stack clean-up, the module's registry key, the log
// file and a capture of the debugger output.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qentest {

constexpr char kModuleFile[] = "QEN2KUSB.dll";
constexpr char kModuleKey[] = "SOFTWARE\\QUENRIX\\Optavane\\QENUSB";
constexpr char kLevelValue[] = "LoggingLevel";

// One export of the module: its name, ordinal and argument slots.
struct ExportRow {
  const char* name;
  uint16_t ordinal;
  uint32_t slots;
};
extern const ExportRow kExports[20];

// Tests that load the module: the loads must really attach and detach, so
// nothing else in this process may hold it (as a host linked against its
// import library would). The level starts at 0; tests set what they need.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

// QEN2KUSB.dll, loaded for the lifetime of the object (attach runs in the
// constructor, detach in Unload or the destructor if this was the last load).
class LoadedModule {
 public:
  LoadedModule();
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  bool Loaded() const { return module_ != nullptr; }
  HMODULE Handle() const { return module_; }
  FARPROC Proc(const char* name) const;
  template <typename F>
  F Fn(const char* name) const {
    return reinterpret_cast<F>(Proc(name));
  }
  void Unload();

 private:
  HMODULE module_ = nullptr;
};

// What a call through QenCallCounted saw.
struct CountedCall {
  uint32_t eax;
  uint32_t removedBytes;
};
CountedCall CallCounted(FARPROC function, const std::vector<uint32_t>& args);
template <typename T>
uint32_t Slot(T* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// Runs the routine on a new thread; false when it did not end in time (a
// routine that hangs for ever then fails the test instead of stopping it).
bool RunBounded(LPTHREAD_START_ROUTINE routine, void* argument, DWORD milliseconds);

// The lowest TLS index free now, and how many are free in all (the lowest
// alone misses an index lost above it).
DWORD LowestFreeTlsIndex();
size_t FreeTlsIndexCount();

// The head of the calling thread's structured-exception handler chain.
void* HandlerChainHead();

// The module's registry key.
void DeleteModuleKey();
void SetLoggingLevel(uint32_t level);
void DeleteLoggingLevel();

// Files.
std::string LogPath();  // the log file in the root of the Windows drive
bool FileExists(const std::string& path);
std::optional<std::string> ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, const std::string& content);
// The lines of a text, split at line feeds (the one after the last line ends it).
std::vector<std::string> SplitLines(const std::string& text);
// A regular expression that matches the text literally.
std::string Literal(const std::string& text);
// The file prefix of a log line ("HH:MM:SS: ") and a message's own stamp
// ("HH:MM:SS.m" with one to three millisecond digits), as expressions.
constexpr char kLinePrefix[] = R"(\d\d:\d\d:\d\d: )";
constexpr char kStamp[] = R"(\d\d:\d\d:\d\d\.\d{1,3})";
// The index of the first line at or after `from` that matches the pattern; -1
// if none does.
int FindLine(const std::vector<std::string>& lines, const std::string& pattern, int from);

// Debugger output of this process, captured through the DBWIN buffer and its
// two events. The reader runs from first use to the end of the process.
class DebugCapture {
 public:
  static DebugCapture& Instance();
  // Sends a sentinel and waits until the reader has seen it; returns every
  // text this process sent since the last call, in order, sentinel excluded.
  std::vector<std::string> Collect();

 private:
  DebugCapture();
  static DWORD WINAPI ReaderMain(void* self);
  void Read();

  HANDLE mapping_ = nullptr;
  HANDLE bufferReady_ = nullptr;
  HANDLE dataReady_ = nullptr;
  const char* view_ = nullptr;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<std::string> texts_;
  unsigned sentinels_ = 0;
};

}  // namespace qentest
