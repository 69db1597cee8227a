// The loader: maps the module and calls its entry point like the Windows
// loader does (static objects are built before the attach notification and
// destroyed after the detach notification), and checks that an unloaded
// module really left memory.
#include <dlfcn.h>

#include <algorithm>
#include <list>

#include "platform/sim/internal.h"

namespace sim {

struct Module {
  std::string path;
  void* library = nullptr;
  void* instance = nullptr;
  int32_t (*entry)(void*, uint32_t, void*) = nullptr;
  int loads = 0;
};

namespace {

constexpr uint32_t kProcessDetach = 0;
constexpr uint32_t kProcessAttach = 1;
constexpr uint32_t kThreadAttach = 2;
constexpr uint32_t kThreadDetach = 3;

struct Loader {
  std::recursive_mutex lock;  // the entry point may itself load or free
  std::list<Module> modules;
  std::string error;
};

Loader& TheLoader() {
  static Loader* loader = new Loader;
  return *loader;
}

bool Known(Loader& l, Module* module) {
  return std::any_of(l.modules.begin(), l.modules.end(),
                     [&](const Module& m) { return &m == module; });
}

std::string DlError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

Module* LoadModule(const char* path) {
  Loader& l = TheLoader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  if (path == nullptr) {
    l.error = "no path";
    return nullptr;
  }
  for (Module& m : l.modules) {
    if (m.path == path) {
      ++m.loads;
      return &m;
    }
  }
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    l.error = "cannot map " + std::string(path) + ": " + DlError();
    return nullptr;
  }
  auto entry = reinterpret_cast<int32_t (*)(void*, uint32_t, void*)>(dlsym(library, "DllMain"));
  if (entry == nullptr) {
    l.error = std::string(path) + " exports no DllMain";
    dlclose(library);
    return nullptr;
  }
  Dl_info info{};
  void* instance = dladdr(reinterpret_cast<void*>(entry), &info) != 0 ? info.dli_fbase : library;
  l.modules.push_back(Module{path, library, instance, entry, 1});
  Module* module = &l.modules.back();
  if (entry(instance, kProcessAttach, nullptr) == 0) {
    // A refused attach unloads the module again, as LoadLibrary does.
    entry(instance, kProcessDetach, nullptr);
    l.modules.pop_back();
    dlclose(library);
    l.error = std::string(path) + ": DllMain refused the process attach";
    return nullptr;
  }
  l.error.clear();
  return module;
}

void* GetExport(Module* module, const char* name) {
  Loader& l = TheLoader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  if (!Known(l, module) || name == nullptr) return nullptr;
  return dlsym(module->library, name);
}

bool FreeModule(Module* module) {
  Loader& l = TheLoader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  if (!Known(l, module)) {
    l.error = "unknown module";
    return false;
  }
  if (--module->loads > 0) return true;
  module->entry(module->instance, kProcessDetach, nullptr);
  const std::string path = module->path;
  void* library = module->library;
  l.modules.remove_if([&](const Module& m) { return &m == module; });
  if (dlclose(library) != 0) {
    l.error = "cannot unmap " + path + ": " + DlError();
    return false;
  }
  if (void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
    l.error = path + " is still mapped after the unload";
    return false;
  }
  l.error.clear();
  return true;
}

std::string LoaderError() {
  Loader& l = TheLoader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  return l.error;
}

size_t LoadedModuleCount() {
  Loader& l = TheLoader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  return l.modules.size();
}

void NotifyThreadAttach(Module* module) {
  Loader& l = TheLoader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  if (Known(l, module)) module->entry(module->instance, kThreadAttach, nullptr);
}

void NotifyThreadDetach(Module* module) {
  Loader& l = TheLoader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  if (Known(l, module)) module->entry(module->instance, kThreadDetach, nullptr);
}

namespace detail {

bool AnyModuleLoaded() { return LoadedModuleCount() != 0; }

}  // namespace detail

}  // namespace sim
