// Internal state of the simulated registry, shared by the key tree
// (registry_tree.cpp), the registry calls of the seam (registry.cpp) and the
// tests' control of the registry (registry_control.cpp).
//
// Locks. The tree, its values and access lists and the process's rights are
// guarded by the registry's own `lock`, shared by the calls that only read;
// functions named ...Locked expect it held (shared for reading).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/sim/internal.h"

namespace sim::detail {

struct Value {
  std::string name;
  uint32_t type;
  std::vector<uint8_t> data;
};

struct Key {
  std::string name;
  std::vector<std::shared_ptr<Key>> children;  // sorted by upper-case name
  std::vector<Value> values;                   // in creation order
  std::optional<std::vector<plat::AccessEntry>> accessList;
  bool deleted = false;
};

struct Registry {
  std::shared_mutex lock;
  std::shared_ptr<Key> root = std::make_shared<Key>();
  bool administrator = true;
  bool failNextAccessList = false;
};

Registry& Reg();

// The parts of a path between backslashes; empty parts dropped.
// The parts are views into `path`, which must outlive them.
std::vector<std::string_view> SplitPath(std::string_view path);
// A child by name, in any case; null when there is none.
std::shared_ptr<Key> FindChildLocked(const Key& parent, std::string_view name);
// A new child, kept in the order of upper-case names.
std::shared_ptr<Key> AddChildLocked(Key& parent, std::string_view name);
Value* FindValueLocked(Key& key, std::string_view name);
// The key and all below it are deleted: handles open on them see 1018.
void MarkDeletedLocked(Key& key);
// Walks an absolute path ("HKLM\..." or "HKEY_LOCAL_MACHINE\..." or bare)
// from the root, making missing keys when `create` (test helpers).
std::shared_ptr<Key> WalkLocked(Registry& r, const std::string& path, bool create);

// Reads of the registry through the seam (sim::RegistryReadCount).
extern std::atomic<uint64_t> g_registryReads;

}  // namespace sim::detail
