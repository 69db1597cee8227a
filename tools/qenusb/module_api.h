// The module as a host sees it: loaded from a file, its twenty exports looked
// up by name.
#pragma once

#include <string>

#include "platform/loader.h"
#include "qen2kusb.h"

namespace qenusb {

class ModuleApi {
 public:
  ModuleApi() = default;
  ~ModuleApi() { Unload(); }
  ModuleApi(const ModuleApi&) = delete;
  ModuleApi& operator=(const ModuleApi&) = delete;

  // False (with a reason) when the file does not load or an export is missing.
  bool Load(const std::string& path, std::string* why);
  bool Unload();
  bool Loaded() const { return module_ != nullptr; }

  decltype(&::NetClose) NetClose = nullptr;
  decltype(&::NetEndDoc) NetEndDoc = nullptr;
  decltype(&::NetEnumByUNC) NetEnumByUNC = nullptr;
  decltype(&::NetEnumSpecific) NetEnumSpecific = nullptr;
  decltype(&::NetEnumSpecificPort) NetEnumSpecificPort = nullptr;
  decltype(&::NetEnumerate) NetEnumerate = nullptr;
  decltype(&::NetExchangeInfo) NetExchangeInfo = nullptr;
  decltype(&::NetGetDeviceIDString) NetGetDeviceIDString = nullptr;
  decltype(&::NetGetInfo) NetGetInfo = nullptr;
  decltype(&::NetGetSpecificAddr) NetGetSpecificAddr = nullptr;
  decltype(&::NetGetVersion) NetGetVersion = nullptr;
  decltype(&::NetIsAdmin) NetIsAdmin = nullptr;
  decltype(&::NetIsQueueAdmin) NetIsQueueAdmin = nullptr;
  decltype(&::NetOpen) NetOpen = nullptr;
  decltype(&::NetRegisterCallback) NetRegisterCallback = nullptr;
  decltype(&::NetSetInfo) NetSetInfo = nullptr;
  decltype(&::NetShutdown) NetShutdown = nullptr;
  decltype(&::NetStartDoc) NetStartDoc = nullptr;
  decltype(&::NetUnregisterCallback) NetUnregisterCallback = nullptr;
  decltype(&::NetWrite) NetWrite = nullptr;

 private:
  plat::LoadedModule* module_ = nullptr;
};

}  // namespace qenusb
