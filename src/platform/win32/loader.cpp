// Loading a module on Windows, for the host tool: LoadLibraryA runs its
// attach, FreeLibrary its detach.
#include "platform/loader.h"

#include <windows.h>

namespace plat {

LoadedModule* LoadModuleFile(const char* path) {
  return reinterpret_cast<LoadedModule*>(LoadLibraryA(path));
}

void* ModuleExport(LoadedModule* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(module), name));
}

void* ModuleExportByOrdinal(LoadedModule* module, uint16_t ordinal) {
  return reinterpret_cast<void*>(
      GetProcAddress(reinterpret_cast<HMODULE>(module), MAKEINTRESOURCEA(ordinal)));
}

bool UnloadModule(LoadedModule* module) {
  return FreeLibrary(reinterpret_cast<HMODULE>(module)) != FALSE;
}

}  // namespace plat
