/*
 * Fills a table of function pointers from a module file, so that a host calls its exports through
 * ModuleApi members. The pointers are usable from a successful Load until Unload, which leaves
 * their values as they are.
 */
#include "module_api.h"

#include "platform/kernel.h"

namespace qenusb {

bool ModuleApi::Load(const std::string& path, std::string* why) {
  module_ = plat::LoadModuleFile(path.c_str());
  if (module_ == nullptr) {
    *why = "cannot load " + path + " (error " + std::to_string(plat::LastError()) + ")";
    return false;
  }
  bool complete = true;
  auto resolve = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
        plat::ModuleExport(module_, name));
    // The lookup goes on after a missing name, and *why is overwritten, so it ends up naming the
    // last missing export.
    if (slot == nullptr) {
      *why = std::string("export missing: ") + name;
      complete = false;
    }
  };
  resolve(NetClose, "NetClose");
  resolve(NetEndDoc, "NetEndDoc");
  resolve(NetEnumByUNC, "NetEnumByUNC");
  resolve(NetEnumSpecific, "NetEnumSpecific");
  resolve(NetEnumSpecificPort, "NetEnumSpecificPort");
  resolve(NetEnumerate, "NetEnumerate");
  resolve(NetExchangeInfo, "NetExchangeInfo");
  resolve(NetGetDeviceIDString, "NetGetDeviceIDString");
  resolve(NetGetInfo, "NetGetInfo");
  resolve(NetGetSpecificAddr, "NetGetSpecificAddr");
  resolve(NetGetVersion, "NetGetVersion");
  resolve(NetIsAdmin, "NetIsAdmin");
  resolve(NetIsQueueAdmin, "NetIsQueueAdmin");
  resolve(NetOpen, "NetOpen");
  resolve(NetRegisterCallback, "NetRegisterCallback");
  resolve(NetSetInfo, "NetSetInfo");
  resolve(NetShutdown, "NetShutdown");
  resolve(NetStartDoc, "NetStartDoc");
  resolve(NetUnregisterCallback, "NetUnregisterCallback");
  resolve(NetWrite, "NetWrite");
  // Releasing a module that lacks an export keeps Loaded() false after a failed Load.
  if (!complete) Unload();
  return complete;
}

bool ModuleApi::Unload() {
  if (module_ == nullptr) return true;
  const bool ok = plat::UnloadModule(module_);
  // The handle is dropped even when unloading failed, so the destructor does not try a second
  // time.
  module_ = nullptr;
  return ok;
}

}  // namespace qenusb
