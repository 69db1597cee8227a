// Loading a module the way a host does: load (attach runs), look up exports,
// unload (detach runs). Used by the host tool, not by the module itself.
#pragma once

#include "platform/types.h"

namespace plat {

struct LoadedModule;

// Null on failure; LastError() tells why.
LoadedModule* LoadModuleFile(const char* path);
void* ModuleExport(LoadedModule* module, const char* name);
// Also by ordinal (1-based), where the platform numbers exports.
void* ModuleExportByOrdinal(LoadedModule* module, uint16_t ordinal);
bool UnloadModule(LoadedModule* module);

}  // namespace plat
