// The module's log as the host tool reads it back after an unload.
#pragma once

#include <optional>
#include <string>

namespace qenusb {

// The log file's text, when the module's LoggingLevel is non-zero (otherwise
// the module wrote no log this time and a file there is an older one).
std::optional<std::string> ReadModuleLog();

// Where the module writes its log, as a path of this host: the root of the
// Windows drive (on the simulated machine, inside its C: directory).
std::string ModuleLogFile();

}  // namespace qenusb
