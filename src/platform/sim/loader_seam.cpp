// The host-side loader seam on the simulated machine: the simulated loader.
#include "platform/kernel.h"
#include "platform/loader.h"
#include "platform/sim/sim.h"

namespace plat {

struct LoadedModule {};

LoadedModule* LoadModuleFile(const char* path) {
  sim::Module* module = sim::LoadModule(path);
  if (module == nullptr) SetLastErrorCode(err::kFileNotFound);
  return reinterpret_cast<LoadedModule*>(module);
}

void* ModuleExport(LoadedModule* module, const char* name) {
  return sim::GetExport(reinterpret_cast<sim::Module*>(module), name);
}

// Shared objects carry no export numbers.
void* ModuleExportByOrdinal(LoadedModule*, uint16_t) { return nullptr; }

bool UnloadModule(LoadedModule* module) {
  return sim::FreeModule(reinterpret_cast<sim::Module*>(module));
}

}  // namespace plat
