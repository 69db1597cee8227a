// System information, the captured debugger output, and the machine reset.
#include <cstdio>
#include <cstring>

#include "platform/sim/fault_injection.h"
#include "platform/sim/internal.h"
#include "platform/system.h"

namespace sim::detail {
namespace {

const char kDefaultWindowsDirectory[] = "C:\\WINDOWS";

// Each function here takes lock before it reads or writes a field, and the plat functions work
// from copies or store a copy.
struct System {
  std::mutex lock;
  // In field order: platform 2 (the NT family), version 5.1, build 2600. ResetSystem repeats these
  // numbers, so change both together.
  plat::OsVersion version{2, 5, 1, 2600};
  bool failVersion = false;
  // An empty optional is the failure case: WindowsDirectory then reports kFileNotFound and returns
  // 0.
  std::optional<std::string> windowsDirectory = std::string(kDefaultWindowsDirectory);
  std::vector<std::string> debugLines;
  bool echo = false;
};

// Built on the first call and never deleted, so code that runs during static destruction can still
// use the lock and the fields.
System& Sys() {
  static System* system = new System;
  return *system;
}

}  // namespace

// Puts back the version, the directory and an empty capture. The echo setting is not touched and
// carries over.
void ResetSystem() {
  System& s = Sys();
  std::lock_guard<std::mutex> guard(s.lock);
  s.version = plat::OsVersion{2, 5, 1, 2600};
  s.failVersion = false;
  s.windowsDirectory = std::string(kDefaultWindowsDirectory);
  s.debugLines.clear();
}

}  // namespace sim::detail

namespace plat {

using namespace sim::detail;

// Caller memory is touched only outside the lock (a bad pointer faults with
// no lock of ours held).

bool QueryOsVersion(OsVersion* version) {
  Checkpoint();
  FaultIfInjected(FaultingCall::OsVersionQuery);
  OsVersion current{};
  bool fail = false;
  {
    System& s = Sys();
    std::lock_guard<std::mutex> guard(s.lock);
    current = s.version;
    fail = s.failVersion;
  }
  // A null pointer and a failure set through FailVersionQuery look the same to the caller:
  // kInvalidParameter, and nothing written.
  if (version == nullptr || fail) {
    SetError(err::kInvalidParameter);
    return false;
  }
  *version = current;
  return true;
}

uint32_t WindowsDirectory(char* buffer, uint32_t size) {
  Checkpoint();
  std::optional<std::string> directory;
  {
    System& s = Sys();
    std::lock_guard<std::mutex> guard(s.lock);
    directory = s.windowsDirectory;
  }
  if (!directory) {
    SetError(err::kFileNotFound);
    return 0;
  }
  // For the default directory length is 10. A size of 10 copies nothing and returns 11; a size of
  // 11 copies 11 bytes and returns 10. A result below size therefore means the buffer was filled,
  // unless it is 0.
  const uint32_t length = static_cast<uint32_t>(directory->size());
  // As GetWindowsDirectoryA: too small a buffer is left alone and the size it
  // would need (with the zero) comes back.
  if (buffer == nullptr || size < length + 1) return length + 1;
  std::memcpy(buffer, directory->c_str(), length + 1);
  return length;
}

void DebugOutput(const char* text) {
  Checkpoint();
  if (text == nullptr) return;
  std::string line(text);
  System& s = Sys();
  std::lock_guard<std::mutex> guard(s.lock);
  // Echo and capture happen under one lock, so stderr shows the lines in their stored order. The
  // "%s" keeps percent signs in the text from being read as formats.
  if (s.echo) std::fprintf(stderr, "%s", line.c_str());
  s.debugLines.push_back(std::move(line));
}

}  // namespace plat

namespace sim {

using namespace detail;

void SetOsVersion(uint32_t platformId, uint32_t major, uint32_t minor, uint32_t build) {
  System& s = Sys();
  std::lock_guard<std::mutex> guard(s.lock);
  s.version = plat::OsVersion{platformId, major, minor, build};
}

void FailVersionQuery(bool fail) {
  System& s = Sys();
  std::lock_guard<std::mutex> guard(s.lock);
  s.failVersion = fail;
}

void SetWindowsDirectory(std::optional<std::string> directory) {
  System& s = Sys();
  std::lock_guard<std::mutex> guard(s.lock);
  s.windowsDirectory = std::move(directory);
}

std::string DebugOutputText() {
  System& s = Sys();
  std::lock_guard<std::mutex> guard(s.lock);
  std::string text;
  // Joined without separators: line breaks appear only where the callers wrote them.
  for (const std::string& line : s.debugLines) text += line;
  return text;
}

std::vector<std::string> DebugOutputLines() {
  System& s = Sys();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.debugLines;
}

void ClearDebugOutput() {
  System& s = Sys();
  std::lock_guard<std::mutex> guard(s.lock);
  s.debugLines.clear();
}

void EchoDebugOutput(bool echo) {
  System& s = Sys();
  std::lock_guard<std::mutex> guard(s.lock);
  s.echo = echo;
}

// Refuses before changing anything while a module is loaded. The hooks run last, when the resets
// above them are done.
bool Reset() {
  if (AnyModuleLoaded()) return false;
  ClearCreationFailures();
  ClearTerminationFailures();
  ResetClock();
  ResetRegistry();
  ResetFiles();
  ResetSystem();
  RunResetHooks();
  return true;
}

}  // namespace sim
