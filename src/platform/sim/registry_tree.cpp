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

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

std::shared_ptr<Key> FindChildLocked(const Key& parent, const std::string& name) {
  for (const auto& child : parent.children) {
    if (EqualNoCase(child->name, name)) return child;
  }
  return nullptr;
}

std::shared_ptr<Key> AddChildLocked(Key& parent, const std::string& name) {
  auto child = std::make_shared<Key>();
  child->name = name;
  const std::string upper = UpperCase(name);
  auto at = std::find_if(parent.children.begin(), parent.children.end(),
                         [&](const std::shared_ptr<Key>& k) { return UpperCase(k->name) > upper; });
  parent.children.insert(at, child);
  return child;
}

Value* FindValueLocked(Key& key, const std::string& name) {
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
  for (const std::string& part : SplitPath(rest)) {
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
