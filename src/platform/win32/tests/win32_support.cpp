/*
 * Helpers for testing a 32-bit Windows DLL from outside: loading it, calling its exports with a
 * list of argument slots, setting its registry values, reading its log file and capturing its
 * debugger output. Most helpers stand alone. The capture keeps shared state: a reader thread
 * appends this process's debug strings to a list under a lock, and a collecting call sends a
 * marker string through the same channel and takes what came before it. The capture must exist
 * before the output it is to catch.
 */
#include "win32_support.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

extern "C" uint64_t QenCallCounted(const void* function, uint32_t count, const uint32_t* args);

namespace qentest {

// The second numbers run from 1 to 20 in row order. The third is the number of 32-bit argument
// slots, so NetWrite with its seven parameters has 7.
const ExportRow kExports[20] = {
    {"NetClose", 1, 1},
    {"NetEndDoc", 2, 1},
    {"NetEnumByUNC", 3, 2},
    {"NetEnumSpecific", 4, 2},
    {"NetEnumSpecificPort", 5, 2},
    {"NetEnumerate", 6, 1},
    {"NetExchangeInfo", 7, 7},
    {"NetGetDeviceIDString", 8, 3},
    {"NetGetInfo", 9, 5},
    {"NetGetSpecificAddr", 10, 2},
    {"NetGetVersion", 11, 0},
    {"NetIsAdmin", 12, 0},
    {"NetIsQueueAdmin", 13, 1},
    {"NetOpen", 14, 2},
    {"NetRegisterCallback", 15, 1},
    {"NetSetInfo", 16, 4},
    {"NetShutdown", 17, 0},
    {"NetStartDoc", 18, 2},
    {"NetUnregisterCallback", 19, 0},
    {"NetWrite", 20, 7},
};

// ---------------------------------------------------------------- module

void ModuleTest::SetUp() {
  // A module still loaded from an earlier test would keep its state, and a new LoadLibraryA would
  // only raise its reference count. A failed assertion leaves SetUp before the logging level is
  // written.
  ASSERT_EQ(GetModuleHandleA(kModuleFile), nullptr) << "the module is already loaded";
  SetLoggingLevel(0);
}

LoadedModule::LoadedModule() : module_(LoadLibraryA(kModuleFile)) {}

LoadedModule::~LoadedModule() { Unload(); }

FARPROC LoadedModule::Proc(const char* name) const {
  return module_ != nullptr ? GetProcAddress(module_, name) : nullptr;
}

// Clearing the pointer lets a test unload early: the destructor calls this again and then frees
// nothing.
void LoadedModule::Unload() {
  if (module_ != nullptr) FreeLibrary(module_);
  module_ = nullptr;
}

// ---------------------------------------------------------------- calls

CountedCall CallCounted(FARPROC function, const std::vector<uint32_t>& slots) {
  // Two 32-bit results come back packed in one 64-bit value; the low half becomes the first field
  // and the high half the second.
  const uint64_t both = QenCallCounted(reinterpret_cast<const void*>(function),
                                       static_cast<uint32_t>(slots.size()), slots.data());
  return CountedCall{static_cast<uint32_t>(both), static_cast<uint32_t>(both >> 32)};
}

// On 32-bit Windows, fs:0 holds the head of the calling thread's chain of structured exception
// handlers, so values are comparable only within one thread.
void* HandlerChainHead() {
  void* head;
  __asm__ __volatile__("movl %%fs:0, %0" : "=r"(head) : : "memory");
  return head;
}

// ---------------------------------------------------------------- registry

void DeleteModuleKey() {
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, kModuleKey);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kModuleKey);
}

void SetLoggingLevel(uint32_t level) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kModuleKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  const DWORD value = level;
  RegSetValueExA(key, kLevelValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                 sizeof value);
  RegCloseKey(key);
}

// Opens the key rather than creating it, so a missing key stays missing.
void DeleteLoggingLevel() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kModuleKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    return;
  }
  RegDeleteValueA(key, kLevelValue);
  RegCloseKey(key);
}

// ---------------------------------------------------------------- files

std::string LogPath() {
  char windows[MAX_PATH] = {};
  const UINT n = GetWindowsDirectoryA(windows, sizeof windows);
  // On failure the call returns 0, and for a short buffer the size it needs; both fall back to C.
  // A Windows directory of D:\Windows gives D:\Qen2kusb.log.
  const char drive = (n > 0 && n < sizeof windows) ? windows[0] : 'C';
  return std::string(1, drive) + ":\\Qen2kusb.log";
}

bool FileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteWholeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b". A carriage return stays at the end of its line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string Literal(const std::string& text) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string escaped;
  for (char c : text) {
    if (special.find(c) != std::string::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The pattern must match the whole line, so fixed text belongs in Literal first. To find the next
// match, pass the last index plus one.
int FindLine(const std::vector<std::string>& lines, const std::string& pattern, int from) {
  const std::regex re(pattern);
  for (int i = from < 0 ? 0 : from; i < static_cast<int>(lines.size()); ++i) {
    if (std::regex_match(lines[static_cast<size_t>(i)], re)) return i;
  }
  return -1;
}

// ---------------------------------------------------------------- debugger output

namespace {
constexpr DWORD kBufferSize = 4096;
}  // namespace

DebugCapture& DebugCapture::Instance() {
  static DebugCapture capture;
  return capture;
}

DebugCapture::DebugCapture() {
  mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBufferSize,
                                "DBWIN_BUFFER");
  bufferReady_ = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_BUFFER_READY");
  dataReady_ = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY");
  if (mapping_ != nullptr) {
    view_ = static_cast<const char*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, kBufferSize));
  }
  // Without all three objects no reader runs, and Collect then waits out its time limit and
  // reports the missing sentinel.
  if (view_ != nullptr && bufferReady_ != nullptr && dataReady_ != nullptr) {
    HANDLE reader = CreateThread(nullptr, 0, &DebugCapture::ReaderMain, this, 0, nullptr);
    if (reader != nullptr) CloseHandle(reader);
  }
}

DWORD LowestFreeTlsIndex() {
  const DWORD index = TlsAlloc();
  if (index != TLS_OUT_OF_INDEXES) TlsFree(index);
  return index;
}

// Takes every free index before releasing them, so other threads cannot allocate one meanwhile.
size_t FreeTlsIndexCount() {
  std::vector<DWORD> taken;
  for (DWORD index = TlsAlloc(); index != TLS_OUT_OF_INDEXES; index = TlsAlloc()) {
    taken.push_back(index);
  }
  for (DWORD index : taken) TlsFree(index);
  return taken.size();
}

// After a timeout the thread is left running, so the argument must outlive a false return.
bool RunBounded(LPTHREAD_START_ROUTINE routine, void* argument, DWORD milliseconds) {
  HANDLE thread = CreateThread(nullptr, 0, routine, argument, 0, nullptr);
  if (thread == nullptr) return false;
  const DWORD waited = WaitForSingleObject(thread, milliseconds);
  CloseHandle(thread);
  return waited == WAIT_OBJECT_0;
}

DWORD WINAPI DebugCapture::ReaderMain(void* self) {
  static_cast<DebugCapture*>(self)->Read();
  return 0;
}

void DebugCapture::Read() {
  const DWORD self = GetCurrentProcessId();
  for (;;) {
    // Hands the buffer to the next writer, so the text must be copied out before the loop comes
    // back here.
    SetEvent(bufferReady_);
    if (WaitForSingleObject(dataReady_, INFINITE) != WAIT_OBJECT_0) return;
    DWORD pid = 0;
    std::memcpy(&pid, view_, sizeof pid);
    const char* text = view_ + sizeof pid;
    // The process id takes the first 4 bytes, leaving at most 4092 for text that may lack a
    // terminator.
    const std::string copy(text, strnlen(text, kBufferSize - sizeof pid));
    if (pid != self) continue;  // other programs of the prefix
    {
      std::lock_guard<std::mutex> hold(lock_);
      texts_.push_back(copy);
    }
    arrived_.notify_all();
  }
}

std::vector<std::string> DebugCapture::Collect() {
  std::string sentinel;
  {
    std::lock_guard<std::mutex> hold(lock_);
    sentinel = "qen-test-sentinel-" + std::to_string(++sentinels_);
  }
  // Sent with the lock released, because the reader needs it to store strings that arrive before
  // this one.
  OutputDebugStringA(sentinel.c_str());
  std::unique_lock<std::mutex> hold(lock_);
  std::vector<std::string> seen;
  const bool arrived = arrived_.wait_for(hold, std::chrono::seconds(15), [&] {
    for (const std::string& t : texts_) {
      if (t == sentinel) return true;
    }
    return false;
  });
  for (const std::string& t : texts_) {
    if (t == sentinel) break;
    seen.push_back(t);
  }
  texts_.clear();
  if (!arrived) seen.push_back("(debugger output capture: sentinel not seen)");
  return seen;
}

}  // namespace qentest
