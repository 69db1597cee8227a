// The tests' control of the simulated registry: the process's rights, an
// access list that fails to be set, and reading and writing keys and values
// by path, past every access check.
#include "platform/sim/registry_internal.h"

namespace sim {

using namespace detail;

// Counts attempts, as the counter goes up before the arguments are checked. RegistryCreate and the
// helpers below do not add to it, and ResetRegistry does not clear it.
uint64_t RegistryReadCount() { return g_registryReads.load(); }

// Handles opened before keep the access they were given; later opens and uses of the predefined
// root follow the new setting.
void SetHklmWritable(bool writable) {
  Registry& r = Reg();
  std::lock_guard<std::shared_mutex> guard(r.lock);
  r.administrator = writable;
}

// Works once: the next RegistrySetAccessList that reaches the check clears it, as does
// ResetRegistry.
void FailNextAccessList() {
  Registry& r = Reg();
  std::lock_guard<std::shared_mutex> guard(r.lock);
  r.failNextAccessList = true;
}

bool KeyExists(const std::string& path) {
  Registry& r = Reg();
  std::lock_guard<std::shared_mutex> guard(r.lock);
  // A path without parts gives the root, which exists.
  return WalkLocked(r, path, false) != nullptr;
}

std::vector<plat::AccessEntry> KeyAccessList(const std::string& path) {
  Registry& r = Reg();
  std::lock_guard<std::shared_mutex> guard(r.lock);
  std::shared_ptr<Key> key = WalkLocked(r, path, false);
  // A missing key, a key without a list and a key with an empty list all give an empty result.
  if (!key || !key->accessList) return {};
  return *key->accessList;
}

bool KeyHasAccessList(const std::string& path) {
  Registry& r = Reg();
  std::lock_guard<std::shared_mutex> guard(r.lock);
  std::shared_ptr<Key> key = WalkLocked(r, path, false);
  return key && key->accessList.has_value();
}

bool RegSetValue(const std::string& path, const std::string& name, uint32_t type,
                 const std::vector<uint8_t>& data) {
  Registry& r = Reg();
  std::lock_guard<std::shared_mutex> guard(r.lock);
  // With `create` set the walk makes whatever is missing and does not return null, so `key` needs
  // no check.
  std::shared_ptr<Key> key = WalkLocked(r, path, true);
  if (Value* v = FindValueLocked(*key, name)) {
    v->type = type;
    v->data = data;
  } else {
    key->values.push_back(Value{name, type, data});
  }
  return true;
}

bool RegSetDword(const std::string& path, const std::string& name, uint32_t value) {
  std::vector<uint8_t> bytes(4);
  // Lowest byte first, on any host: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return RegSetValue(path, name, plat::kRegDword, bytes);
}

bool RegSetString(const std::string& path, const std::string& name, const std::string& value) {
  std::vector<uint8_t> bytes(value.begin(), value.end());
  // The terminating zero is part of the data: "abc" is stored as 4 bytes.
  bytes.push_back(0);
  return RegSetValue(path, name, plat::kRegSz, bytes);
}

bool RegSetMultiString(const std::string& path, const std::string& name,
                       const std::vector<std::string>& values) {
  std::vector<uint8_t> bytes;
  for (const std::string& v : values) {
    bytes.insert(bytes.end(), v.begin(), v.end());
    bytes.push_back(0);
  }
  // A second zero ends the list: {"a", "bc"} is stored as a 0 b c 0 0, and no strings at all as a
  // single zero.
  bytes.push_back(0);
  return RegSetValue(path, name, plat::kRegMultiSz, bytes);
}

// Both results are optional and stay unchanged when the key or the value is missing.
bool RegGetValue(const std::string& path, const std::string& name, uint32_t* type,
                 std::vector<uint8_t>* data) {
  Registry& r = Reg();
  std::lock_guard<std::shared_mutex> guard(r.lock);
  std::shared_ptr<Key> key = WalkLocked(r, path, false);
  if (!key) return false;
  Value* v = FindValueLocked(*key, name);
  if (v == nullptr) return false;
  if (type != nullptr) *type = v->type;
  if (data != nullptr) *data = v->data;
  return true;
}

bool RegGetDword(const std::string& path, const std::string& name, uint32_t* value) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  // A value of another type or length counts as not found, so the four bytes read below are there.
  if (!RegGetValue(path, name, &type, &data) || type != plat::kRegDword || data.size() != 4) {
    return false;
  }
  if (value != nullptr) {
    *value = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
  }
  return true;
}

std::optional<std::string> RegGetString(const std::string& path, const std::string& name) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (!RegGetValue(path, name, &type, &data) || type != plat::kRegSz) return std::nullopt;
  std::string text(data.begin(), data.end());
  // The text ends at the first zero, or at the end of the data if there is none. Nullopt means a
  // missing value or another type, not an empty text.
  const size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

bool RegDeleteValue(const std::string& path, const std::string& name) {
  Registry& r = Reg();
  std::lock_guard<std::shared_mutex> guard(r.lock);
  std::shared_ptr<Key> key = WalkLocked(r, path, false);
  if (!key) return false;
  auto& values = key->values;
  auto it = std::find_if(values.begin(), values.end(),
                         [&](const Value& v) { return EqualNoCase(v.name, name); });
  if (it == values.end()) return false;
  values.erase(it);
  return true;
}

bool RegDeleteTree(const std::string& path) {
  Registry& r = Reg();
  std::lock_guard<std::shared_mutex> guard(r.lock);
  const std::vector<std::string_view> parts = SplitPath(path);
  // The root has no parent to be removed from, so it cannot be deleted here.
  if (parts.empty()) return false;
  const std::string_view last = parts.back();
  std::string parentPath;
  // "HKLM\A\B" gives the parent path "HKLM\A\". The backslash at the end matters for "HKLM\A":
  // WalkLocked strips the prefix only together with its backslash, and so reaches the root.
  for (size_t i = 0; i + 1 < parts.size(); ++i) (parentPath += parts[i]) += "\\";
  std::shared_ptr<Key> parent = WalkLocked(r, parentPath, false);
  if (!parent) return false;
  auto& children = parent->children;
  auto it = std::find_if(children.begin(), children.end(),
                         [&](const std::shared_ptr<Key>& k) { return EqualNoCase(k->name, last); });
  if (it == children.end()) return false;
  // Marked before the erase, which makes `it` invalid and may drop the last reference. The marks
  // reach every key below, so open handles on them fail as well.
  MarkDeletedLocked(**it);
  children.erase(it);
  return true;
}

std::vector<std::string> RegSubkeys(const std::string& path) {
  Registry& r = Reg();
  std::lock_guard<std::shared_mutex> guard(r.lock);
  std::vector<std::string> names;
  std::shared_ptr<Key> key = WalkLocked(r, path, false);
  if (!key) return names;
  for (const auto& child : key->children) names.push_back(child->name);
  return names;
}

}  // namespace sim
