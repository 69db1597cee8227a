/*
 * Reads the module's log back as text, but first asks the registry whether logging is on. The log
 * path is built from the Windows drive and, off Windows, mapped to a host path through the
 * simulator.
 */
#include "module_log.h"

#include <fstream>
#include <sstream>

#include "platform/registry.h"
#include "platform/system.h"

#if !defined(_WIN32)
#include "platform/sim/sim.h"
#endif

namespace qenusb {
namespace {

constexpr char kModuleKey[] = "SOFTWARE\\QUENRIX\\Optavane\\QENUSB";

uint32_t LoggingLevel() {
  plat::RegKey key = nullptr;
  if (plat::RegistryOpen(plat::kHklm, kModuleKey, plat::kKeyRead, &key) != 0) return 0;
  uint32_t level = 0;
  uint32_t type = 0;
  uint32_t size = sizeof level;
  // A value that cannot be read counts as level 0, the same as a missing key, and ReadModuleLog
  // then returns nothing.
  if (plat::RegistryQueryValue(key, "LoggingLevel", &type, &level, &size) != 0) level = 0;
  plat::RegistryClose(key);
  return level;
}

// The log lives in the root of the Windows drive.
std::string LogPath() {
  char windowsDir[260] = {};
  // Just the drive letter is taken: "D:\Windows" gives "D:\Qen2kusb.log", and a failed query falls
  // back to C.
  const char drive = plat::WindowsDirectory(windowsDir, sizeof windowsDir) != 0 ? windowsDir[0] : 'C';
  return std::string(1, drive) + ":\\Qen2kusb.log";
}

}  // namespace

std::string ModuleLogFile() {
#if defined(_WIN32)
  return LogPath();
#else
  return sim::HostPath(LogPath());
#endif
}

std::optional<std::string> ReadModuleLog() {
  if (LoggingLevel() == 0) return std::nullopt;
  std::ifstream in(ModuleLogFile(), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace qenusb
