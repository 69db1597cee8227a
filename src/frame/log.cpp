#include "frame/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/locks.h"
#include "frame/log_format.h"
#include "frame/module_state.h"
#include "frame/module_threads.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace qen::log {

std::atomic<uint32_t> g_levelMask{0};

namespace {

constexpr char kModuleKey[] = "SOFTWARE\\QUENRIX\\Optavane\\QENUSB";
constexpr char kLevelValue[] = "LoggingLevel";
constexpr char kLogFileName[] = "Qen2kusb.log";
constexpr size_t kMaxPath = 260;

// What the module needs of its key as an ordinary user: read the level and
// write it when it is missing.
constexpr uint32_t kUserKeyAccess = plat::kKeyRead | plat::kKeyWrite;

struct LogObjects {
  plat::Handle file = nullptr;
  plat::Handle mutex = nullptr;
  plat::Handle event = nullptr;
  plat::Handle writer = nullptr;
  char path[kMaxPath] = {};
};
LogObjects g_objects;
// Set once file, mutex, event and writer all exist; lines logged while it is
// clear are dropped, so they cannot pile up when the log could not start.
std::atomic<bool> g_started{false};
std::atomic<uint32_t> g_queuedCount{0};

void WriteBytes(const std::string& bytes) {
  uint32_t written = 0;
  plat::WriteToFile(g_objects.file, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
}

// The lines the writer took off the queue in one hold of the log mutex, and
// the same lines joined into one block for one write. Kept here, not on the
// writer's stack, so that a writer ended by force in the middle leaves its
// batch to the final drain instead of losing or leaking it. While `joined` is
// set, `bytes` holds every line of `lines`.
struct WriterBatch {
  LogQueue lines;
  std::string bytes;
  std::atomic<bool> joined{false};
};
WriterBatch g_batch;

// Group commit: the whole batch in one write-through write, so that each of
// its lines is on disk when that write returns, in the order they were queued.
void WriteBatch() {
  g_batch.bytes.clear();
  g_batch.lines.AppendTo(g_batch.bytes);
  g_batch.joined.store(true);
  WriteBytes(g_batch.bytes);
  g_batch.lines.Clear();
  g_batch.joined.store(false);
}

bool WriterShouldStop() { return g_logWriterStop.load() != 0 || ShuttingDown(); }

uint32_t WriterMain(void*) {
  for (;;) {
    if (WriterShouldStop()) LeaveModuleThread();
    if (g_queuedCount.load() == 0) plat::WaitForObject(g_objects.event, plat::kInfinite);
    if (WriterShouldStop()) LeaveModuleThread();

    {
      MutexLock hold(g_objects.mutex);
      plat::ResetEventObject(g_objects.event);
      g_logQueue.MoveTo(g_batch.lines);
      g_queuedCount.store(0);
    }
    if (!g_batch.lines.empty()) WriteBatch();
  }
}

// The log file is truncated at every load; a link planted at its name must not
// redirect that, so the name itself is opened and must be a plain file with a
// single name before it is cut.
plat::Handle OpenLogFile(const char* path) {
  plat::Handle file = plat::OpenPath(
      path, plat::kGenericWrite, plat::kFileShareRead, nullptr, plat::kOpenAlways,
      plat::kFileFlagWriteThrough | plat::kFileAttributeNormal | plat::kFileFlagOpenReparsePoint,
      nullptr);
  if (!plat::IsValid(file)) return nullptr;
  plat::FileLinkInfo info{};
  if (!plat::QueryFileLinks(file, &info) || !info.plainFile || info.linkCount != 1 ||
      !plat::TruncateFile(file)) {
    plat::CloseObject(file);
    return nullptr;
  }
  return file;
}

std::string VFormat(const char* format, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace

Stamp Now() {
  const plat::TimeOfDay t = plat::LocalTimeOfDay();
  Stamp stamp{};
  std::snprintf(stamp.text, sizeof stamp.text, "%02u:%02u:%02u", t.hour % 100u, t.minute % 100u,
                t.second % 100u);
  stamp.millis = t.millisecond;
  return stamp;
}

void LogMessage(uint32_t cls, const char* first, ...) {
  if ((LevelMask() & cls) == 0) return;
  if (!g_started.load(std::memory_order_acquire)) return;

  const plat::TimeOfDay t = plat::LocalTimeOfDay();
  const std::string timeText = TimeText(t.hour, t.minute, t.second);

  size_t size = timeText.size() + 2;
  va_list args;
  va_start(args, first);
  for (const char* s = first; s != nullptr; s = va_arg(args, const char*)) size += std::strlen(s);
  va_end(args);
  size += 2;

  char* line = static_cast<char*>(std::calloc(size, 1));
  if (line == nullptr) return;
  int used = std::snprintf(line, size, "%s: ", timeText.c_str());
  size_t at = used > 0 ? static_cast<size_t>(used) : 0;
  va_start(args, first);
  for (const char* s = first; s != nullptr; s = va_arg(args, const char*)) {
    const size_t n = std::strlen(s);
    std::memcpy(line + at, s, n);
    at += n;
  }
  va_end(args);
  line[at] = '\n';
  line[at + 1] = '\0';

  MutexLock hold(g_objects.mutex);
  if (g_logQueue.Push(line, at + 1, t)) g_queuedCount.fetch_add(1);
  // Also for a dropped line: the writer then writes the line that counts it.
  plat::SignalEvent(g_objects.event);
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  return text;
}

void Logf(uint32_t cls, const char* format, ...) {
  if ((LevelMask() & cls) == 0) return;
  va_list args;
  va_start(args, format);
  const std::string text = VFormat(format, args);
  va_end(args);
  LogMessage(cls, text.c_str(), nullptr);
}

void LogSingleLine(const std::string& text) {
  if (!On()) return;
  const Stamp stamp = Now();
  LogLineAndDebug(Format("%s.%u %s\n", stamp.text, stamp.millis, text.c_str()));
}

void LogLineAndDebug(const std::string& line) {
  if (!On()) return;
  LogMessage(kTrace, line.c_str(), nullptr);
  plat::DebugOutput(line.c_str());
}

void LogSingleLinef(const char* format, ...) {
  if (!On()) return;
  va_list args;
  va_start(args, format);
  const std::string text = VFormat(format, args);
  va_end(args);
  LogSingleLine(text);
}

void DumpData(const char* label, const uint8_t* data, uint32_t length, bool truncate) {
  if (!On()) return;
  for (const std::string& text : DumpTexts(label, data, length, truncate)) {
    LogMessage(kDump, text.c_str(), nullptr);
  }
}

void DumpToDebugger(const uint8_t* data, uint16_t length) {
  if (!On()) return;
  for (const std::string& piece : DebuggerDumpPieces(data, length)) {
    plat::DebugOutput(piece.c_str());
  }
}

void DebugPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = VFormat(format, args);
  va_end(args);
  plat::DebugOutput(text.c_str());
}

bool ReadLevel() {
  const uint32_t zero = 0;
  plat::RegKey key = nullptr;
  if (plat::RegistryOpen(plat::kHklm, kModuleKey, kUserKeyAccess, &key) == 0) {
    uint32_t type = 0;
    uint32_t value = 0;
    uint32_t size = sizeof value;
    if (plat::RegistryQueryValue(key, kLevelValue, &type, &value, &size) != 0) {
      value = 0;
      plat::RegistrySetValue(key, kLevelValue, plat::kRegDword, &zero, sizeof zero);
    }
    g_levelMask.store(value);
    plat::RegistryClose(key);
    return true;
  }

  bool created = false;
  if (plat::RegistryCreate(plat::kHklm, kModuleKey, plat::kKeyAllAccess, &key, &created) != 0) {
    return false;
  }
  // Users may read and write the key's values; only administrators and the
  // system may change its permissions or owner.
  const plat::AccessEntry entries[] = {
      {plat::Principal::BuiltinUsers, kUserKeyAccess},
      {plat::Principal::BuiltinAdministrators, plat::kKeyAllAccess},
      {plat::Principal::LocalSystem, plat::kKeyAllAccess},
  };
  plat::RegistrySetAccessList(key, entries, sizeof entries / sizeof entries[0]);
  g_levelMask.store(0);
  plat::RegistrySetValue(key, kLevelValue, plat::kRegDword, &zero, sizeof zero);
  plat::RegistryClose(key);
  return true;
}

bool Start() {
  g_logWriterStop.store(0);
  char windowsDir[kMaxPath] = {};
  if (plat::WindowsDirectory(windowsDir, sizeof windowsDir) != 0) {
    std::snprintf(g_objects.path, sizeof g_objects.path, "%c:\\%s", windowsDir[0], kLogFileName);
  } else {
    std::snprintf(g_objects.path, sizeof g_objects.path, "c:\\%s", kLogFileName);
  }

  g_objects.file = OpenLogFile(g_objects.path);
  if (g_objects.file != nullptr) g_objects.mutex = plat::CreateMutexObject();
  if (g_objects.mutex != nullptr) g_objects.event = plat::CreateEventObject(true, false);
  if (g_objects.event != nullptr) {
    g_queuedCount.store(0);
    // Published before the writer runs; LogMessage checks g_started as well.
    uint32_t threadId = 0;
    g_objects.writer = StartModuleThread(WriterMain, nullptr, &threadId);
    if (g_objects.writer != nullptr) plat::ResumeStartedThread(g_objects.writer);
  }
  if (g_objects.writer == nullptr) {
    plat::CloseAndForget(g_objects.event);
    plat::CloseAndForget(g_objects.mutex);
    plat::CloseAndForget(g_objects.file);
    return false;
  }
  g_started.store(true, std::memory_order_release);
  return true;
}

void StopWriterAndFlush() {
  if (!g_started.load()) return;  // nothing was obtained, nothing to stop

  g_logWriterStop.store(1);
  // Wakes a writer that waits for lines, so that it sees the flag and ends by
  // itself; the forced end below then only meets a writer that is stuck. A
  // writer still in its last batch after the sleep gets once more as long to
  // finish it: a batch cut by the forced end is written again by the drain.
  plat::SignalEvent(g_objects.event);
  plat::SleepMs(2500);
  if (plat::WaitForObject(g_objects.writer, 2500) != plat::kWaitSignalled) {
    plat::TerminateThreadObject(g_objects.writer, 0);
  }
  uint32_t exitCode = 0;
  while (plat::GetThreadExitCode(g_objects.writer, &exitCode) && exitCode == plat::kStillActive) {
    plat::SleepMs(2500);
  }
  plat::CloseAndForget(g_objects.writer);

  // The writer is gone: this is the only reader of the queue now. The mutex is
  // taken and not released again before it is closed.
  plat::WaitForObject(g_objects.mutex, plat::kInfinite);
  g_started.store(false);
  // What remains goes in one write, which the bound on the queue keeps short:
  // first a batch the writer was ended in the middle of (a joined one written
  // again in full, since the forced end may have cut its write), then the
  // queue.
  std::string& bytes = g_batch.bytes;
  if (!g_batch.joined.load()) {
    bytes.clear();
    g_batch.lines.AppendTo(bytes);
  }
  g_logQueue.AppendTo(bytes);
  if (!bytes.empty()) WriteBytes(bytes);
  g_batch.lines.Clear();
  g_batch.joined.store(false);
  std::string().swap(bytes);
  g_logQueue.Clear();
  g_queuedCount.store(0);

  plat::CloseAndForget(g_objects.file);
  plat::CloseAndForget(g_objects.mutex);
  plat::CloseAndForget(g_objects.event);
}

}  // namespace qen::log
