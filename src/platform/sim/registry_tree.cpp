// The simulated registry's tree of keys under HKEY_LOCAL_MACHINE: keys kept
// in the order of their upper-case names, looked up in any case, values in
// creation order, and the reset that deletes every key.
#include <algorithm>

#include "platform/sim/registry_internal.h"

namespace sim::detail {

Registry& Reg() {
  static Registry* registry = new Registry;
  return *registry;
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  parts.reserve(12);  // deeper than the module's paths
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

namespace {
// Children are kept in the order of their upper-case names.
bool SortsBefore(const std::shared_ptr<Key>& key, std::string_view name) {
  return CompareNoCase(key->name, name) < 0;
}
}  // namespace

std::shared_ptr<Key> FindChildLocked(const Key& parent, std::string_view name) {
  auto at = std::lower_bound(parent.children.begin(), parent.children.end(), name, SortsBefore);
  if (at != parent.children.end() && CompareNoCase((*at)->name, name) == 0) return *at;
  return nullptr;
}

std::shared_ptr<Key> AddChildLocked(Key& parent, std::string_view name) {
  auto child = std::make_shared<Key>();
  child->name = std::string(name);
  // After every child of the same upper-case name, as a later one comes last.
  auto at = std::upper_bound(parent.children.begin(), parent.children.end(), name,
                             [](std::string_view n, const std::shared_ptr<Key>& key) {
                               return CompareNoCase(n, key->name) < 0;
                             });
  parent.children.insert(at, child);
  return child;
}

Value* FindValueLocked(Key& key, std::string_view name) {
  for (Value& v : key.values) {
    if (EqualNoCase(v.name, name)) return &v;
  }
  return nullptr;
}

void MarkDeletedLocked(Key& key) {
  key.deleted = true;
  for (auto& child : key.children) MarkDeletedLocked(*child);
}

// Walks an absolute path from the root (test helpers).
std::shared_ptr<Key> WalkLocked(Registry& r, const std::string& path, bool create) {
  std::string rest = path;
  for (const char* prefix : {"HKEY_LOCAL_MACHINE\\", "HKLM\\"}) {
    const std::string p = prefix;
    if (StartsWithNoCase(rest, p)) {
      rest = rest.substr(p.size());
      break;
    }
  }
  std::shared_ptr<Key> key = r.root;
  for (std::string_view part : SplitPath(rest)) {
    std::shared_ptr<Key> child = FindChildLocked(*key, part);
    if (!child) {
      if (!create) return nullptr;
      child = AddChildLocked(*key, part);
    }
    key = child;
  }
  return key;
}

void ResetRegistry() {
  Registry& r = Reg();
  std::lock_guard<std::shared_mutex> guard(r.lock);
  MarkDeletedLocked(*r.root);
  r.root = std::make_shared<Key>();
  r.administrator = true;
  r.failNextAccessList = false;
}

}  // namespace sim::detail
