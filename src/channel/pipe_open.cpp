#include "channel/pipe_open.h"

#include <cstring>
#include <string>

#include "channel/io_factory.h"
#include "discovery/filtered_open.h"
#include "discovery/usb_enumerator.h"
#include "frame/log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/system.h"

namespace qen {
namespace {

constexpr uint32_t kAccessReadWrite = plat::kGenericRead | plat::kGenericWrite;
constexpr uint32_t kShareReadWrite = plat::kFileShareRead | plat::kFileShareWrite;
constexpr uint32_t kRetryPauseMs = 100;

plat::Handle OpenWith(const std::string& path, uint32_t access, uint32_t flags) {
  return myCreateFile(path.c_str(), access, kShareReadWrite, nullptr, plat::kOpenExisting, flags,
                      nullptr);
}

// The failure line goes to the log and to the debugger output.
void LogOpenFailure(const char* format, const std::string& path) {
  if (!log::On()) return;
  const uint32_t error = plat::LastError();
  const log::Stamp stamp = log::Now();
  const std::string line =
      log::Format(format, stamp.text, stamp.millis, path.c_str(), static_cast<int>(error));
  log::LogLineAndDebug(line);
}

// The path is held in a string of its own length rather than a fixed buffer,
// so no path is cut; the filtered open examines at most its first 260
// characters and the platform refuses names it cannot take.
//
// `devicePath` is asked again before each attempt: the discovery run after a
// failed attempt may have given the printer a new path (plugged in again
// elsewhere), and the retry then goes there.
template <typename DevicePath>
plat::Handle OpenPipe(const DevicePath& devicePath, const char* pipeName) {
  if (std::strcmp(pipeName, kControlPipe) == 0) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::string path = devicePath();
      const plat::Handle handle = OpenWith(path, kAccessReadWrite, 0);
      if (handle != plat::kInvalidHandle) return handle;
      LogOpenFailure("%s.%u OpenUsbHandle(): failed to otabin handle to CTLPIPE %s error: %d\n",
                     path);
      plat::SleepMs(kRetryPauseMs);
      RunGlobalEnumeration();
    }
    return plat::kInvalidHandle;
  }

  const bool writePipe = std::strcmp(pipeName, kWritePipe) == 0;
  const uint32_t access = writePipe ? plat::kGenericWrite : plat::kGenericRead;
  // The read pipe is read asynchronously with a bounded wait; on a handle
  // opened without the overlapped flag such a read would block until data
  // came, and an idle printer would hold the reader for ever.
  const uint32_t flags = std::strcmp(pipeName, kReadPipe) == 0 ? plat::kFileFlagOverlapped : 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string path = devicePath() + '\\' + pipeName;
    const plat::Handle handle = OpenWith(path, access, flags);
    if (handle != plat::kInvalidHandle) return handle;
    if (log::On()) {
      const uint32_t error = plat::LastError();
      if (writePipe) {
        plat::DebugOutput("OpenUsbHandle()->CreateFile Failed to give a handle to PIPE00 \n");
      } else if (std::strcmp(pipeName, kReadPipe) == 0) {
        plat::DebugOutput("OpenUsbHandle():CreateFile Failed to give a handle to PIPE01 \n");
      }
      plat::SetLastErrorCode(error);
    }
    LogOpenFailure("%s.%u OpenUsbHandle(): failed to otabin handle to %s error: %d\n", path);
    plat::SleepMs(kRetryPauseMs);
    RunGlobalEnumeration();
  }
  return plat::kInvalidHandle;
}

}  // namespace

plat::Handle OpenUsbHandle(const char* devicePath, const char* pipeName) {
  const std::string path = devicePath;
  return OpenPipe([&path] { return path; }, pipeName);
}

plat::Handle OpenUsbHandle(const IoFactory& io, const char* pipeName) {
  return OpenPipe([&io] { return io.DeviceName(); }, pipeName);
}

}  // namespace qen
