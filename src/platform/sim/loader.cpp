// The loader: maps the module and calls its entry point like the Windows
// loader does (static objects are built before the attach notification and
// destroyed after the detach notification), under a loader lock that threads
// also take when they start and when they end by themselves; and checks that
// an unloaded module really left memory and that no thread started in it was
// still running when it was unmapped.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
  std::recursive_mutex lock;  // the list and the error text
  std::list<Module> modules;
  std::string error;
};

// The loader lock's owner and depth, guarded by `guard`.
struct LoaderLockState {
  std::mutex guard;
  uint32_t owner = 0;
  uint32_t depth = 0;
};

LoaderLockState& TheLoaderLock() {
  static auto* state = new LoaderLockState;  // never destroyed: threads may outlive exit
  return *state;
}

// Held across a load's or an unload's work on the calling (host) thread; the
// entry point may itself load or free, so it is recursive.
class LoaderLockHold {
 public:
  LoaderLockHold() : self_(detail::CurrentThread()) { detail::EnterLoaderLock(self_); }
  ~LoaderLockHold() { detail::LeaveLoaderLock(self_); }
  LoaderLockHold(const LoaderLockHold&) = delete;
  LoaderLockHold& operator=(const LoaderLockHold&) = delete;

 private:
  detail::ThreadState& self_;
};

// Unmapping code that a thread may still run would make that thread jump into
// unmapped memory at some later moment, or not, by luck of timing; here it
// ends the process at once, with the reason.
void RefuseUnmapWhileThreadsRun(const Module& module) {
  const size_t running = detail::UnendedThreadsStartedIn(module.instance);
  if (running == 0) return;
  std::fprintf(stderr,
               "simulated loader: %s is being unmapped while %zu thread(s) started in it have "
               "not ended; such a thread may still run the module's code. Aborting.\n",
               module.path.c_str(), running);
  std::fflush(stderr);
  std::abort();
}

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
  LoaderLockHold loaderLock;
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
  LoaderLockHold loaderLock;
  Loader& l = TheLoader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  if (!Known(l, module)) {
    l.error = "unknown module";
    return false;
  }
  if (--module->loads > 0) return true;
  module->entry(module->instance, kProcessDetach, nullptr);
  RefuseUnmapWhileThreadsRun(*module);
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
  LoaderLockHold loaderLock;
  Loader& l = TheLoader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  if (Known(l, module)) module->entry(module->instance, kThreadAttach, nullptr);
}

void NotifyThreadDetach(Module* module) {
  LoaderLockHold loaderLock;
  Loader& l = TheLoader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  if (Known(l, module)) module->entry(module->instance, kThreadDetach, nullptr);
}

namespace detail {

bool AnyModuleLoaded() { return LoadedModuleCount() != 0; }

Block EnterLoaderLock(ThreadState& self) {
  LoaderLockState& loaderLock = TheLoaderLock();
  std::unique_lock<std::mutex> lock(loaderLock.guard);
  const Block got = BlockUntil(lock, self, kNoDeadline, false, [&] {
    return loaderLock.owner == 0 || loaderLock.owner == self.id;
  });
  if (got != Block::Ready) return got;
  loaderLock.owner = self.id;
  ++loaderLock.depth;
  return Block::Ready;
}

void LeaveLoaderLock(ThreadState& self) {
  LoaderLockState& loaderLock = TheLoaderLock();
  {
    std::lock_guard<std::mutex> guard(loaderLock.guard);
    if (loaderLock.owner != self.id) return;
    if (--loaderLock.depth == 0) loaderLock.owner = 0;
  }
  NotifyWaitsOn(loaderLock.guard);
}

void RunThreadNotifications(ThreadState& self, uint32_t reason) {
  if (EnterLoaderLock(self) != Block::Ready) return;
  std::vector<std::pair<int32_t (*)(void*, uint32_t, void*), void*>> entries;
  {
    Loader& l = TheLoader();
    std::lock_guard<std::recursive_mutex> guard(l.lock);
    for (const Module& m : l.modules) entries.emplace_back(m.entry, m.instance);
  }
  // Under the loader lock no module can be unmapped meanwhile.
  for (const auto& [entry, instance] : entries) entry(instance, reason, nullptr);
  LeaveLoaderLock(self);
}

}  // namespace detail

}  // namespace sim
