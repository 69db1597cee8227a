// The C interface of the simulated machine for hosts (qensim.h): machine
// files through the host tool's reader, the module through the simulated
// loader.
#include "qensim.h"

#include <cstring>
#include <string>
#include <vector>

#include "machine_file.h"
#include "platform/loader.h"
#include "platform/sim/sim.h"

// C linkage keeps the names unmangled for lookup by a host, and default visibility exports them
// even when the build hides symbols.
#define QENSIM_API extern "C" __attribute__((visibility("default")))

// The handle a host holds between QenSimLoadModule, which allocates it, and QenSimUnloadModule,
// which deletes it.
struct QenSimModule {
  plat::LoadedModule* loaded;
};

namespace {

// Cuts text to fit and always ends it with a zero: "hello" into 4 bytes gives "hel". A null or
// zero-sized buffer is left alone, so callers may decline the error text.
void CopyOut(const std::string& text, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// Slot is deduced from the table field, so the cast takes the signature declared there.
template <typename Slot>
bool Resolve(plat::LoadedModule* module, const char* name, Slot* slot, std::string* missing) {
  *slot = reinterpret_cast<Slot>(plat::ModuleExport(module, name));
  // Only the first missing name is kept.
  if (*slot == nullptr && missing->empty()) *missing = name;
  return *slot != nullptr;
}

bool ResolveAll(plat::LoadedModule* m, QEN_EXPORTS* e, std::string* missing) {
  bool all = Resolve(m, "NetClose", &e->NetClose, missing);
  // Unlike &&, &= still evaluates the right side after a failure, so every slot is written. If
  // NetOpen and NetWrite are both absent, missing says "NetOpen".
  all &= Resolve(m, "NetEndDoc", &e->NetEndDoc, missing);
  all &= Resolve(m, "NetEnumByUNC", &e->NetEnumByUNC, missing);
  all &= Resolve(m, "NetEnumSpecific", &e->NetEnumSpecific, missing);
  all &= Resolve(m, "NetEnumSpecificPort", &e->NetEnumSpecificPort, missing);
  all &= Resolve(m, "NetEnumerate", &e->NetEnumerate, missing);
  all &= Resolve(m, "NetExchangeInfo", &e->NetExchangeInfo, missing);
  all &= Resolve(m, "NetGetDeviceIDString", &e->NetGetDeviceIDString, missing);
  all &= Resolve(m, "NetGetInfo", &e->NetGetInfo, missing);
  all &= Resolve(m, "NetGetSpecificAddr", &e->NetGetSpecificAddr, missing);
  all &= Resolve(m, "NetGetVersion", &e->NetGetVersion, missing);
  all &= Resolve(m, "NetIsAdmin", &e->NetIsAdmin, missing);
  all &= Resolve(m, "NetIsQueueAdmin", &e->NetIsQueueAdmin, missing);
  all &= Resolve(m, "NetOpen", &e->NetOpen, missing);
  all &= Resolve(m, "NetRegisterCallback", &e->NetRegisterCallback, missing);
  all &= Resolve(m, "NetSetInfo", &e->NetSetInfo, missing);
  all &= Resolve(m, "NetShutdown", &e->NetShutdown, missing);
  all &= Resolve(m, "NetStartDoc", &e->NetStartDoc, missing);
  all &= Resolve(m, "NetUnregisterCallback", &e->NetUnregisterCallback, missing);
  all &= Resolve(m, "NetWrite", &e->NetWrite, missing);
  return all;
}

}  // namespace

QENSIM_API int QenSimSetUpMachine(const char* machineFile, const char* drive, char* error,
                                  size_t errorSize) {
  if (machineFile == nullptr) {
    CopyOut("no machine file given", error, errorSize);
    return -1;
  }
  qenusb::MachineDescription machine;
  std::vector<sim::DeviceId> devices;
  std::string why;
  // ApplyMachine runs only once the file has loaded, so why comes from the step that failed.
  if (!qenusb::LoadMachineFile(machineFile, &machine, &why) ||
      !qenusb::ApplyMachine(machine, &devices, &why)) {
    CopyOut(why, error, errorSize);
    return -1;
  }
  // Reached only after the machine was applied; a null drive leaves the C drive setting as it is.
  if (drive != nullptr) sim::SetCDrive(drive);
  return 0;
}

QENSIM_API QenSimModule* QenSimLoadModule(const char* modulePath, QEN_EXPORTS* exports,
                                          char* error, size_t errorSize) {
  // A null path selects the module path fixed at build time.
  const char* path = modulePath != nullptr ? modulePath : QEN_MODULE_PATH;
  if (exports == nullptr) {
    CopyOut("no export table given", error, errorSize);
    return nullptr;
  }
  plat::LoadedModule* loaded = plat::LoadModuleFile(path);
  if (loaded == nullptr) {
    CopyOut(std::string("cannot load ") + path + ": " + sim::LoaderError(), error, errorSize);
    return nullptr;
  }
  std::string missing;
  if (!ResolveAll(loaded, exports, &missing)) {
    // The table is emptied along with the unload, since its pointers would lead into a module that
    // is gone.
    plat::UnloadModule(loaded);
    *exports = QEN_EXPORTS{};
    CopyOut("export missing: " + missing, error, errorSize);
    return nullptr;
  }
  return new QenSimModule{loaded};
}

QENSIM_API int QenSimUnloadModule(QenSimModule* module) {
  if (module == nullptr) return -1;
  // The handle is deleted even when unloading fails, so it must not be passed again after either
  // result. The exports filled at load must not be called after a successful unload.
  const bool unloaded = plat::UnloadModule(module->loaded);
  delete module;
  return unloaded ? 0 : -1;
}

QENSIM_API int QenSimLogFile(char* path, size_t pathSize) {
  const std::string log = sim::HostPath("C:\\Qen2kusb.log");
  // A path that does not fit is refused, not cut as error texts are: 20 characters need a pathSize
  // of at least 21, counting the final zero.
  if (path == nullptr || log.size() + 1 > pathSize) return -1;
  CopyOut(log, path, pathSize);
  return 0;
}
