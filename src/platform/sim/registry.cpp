// The registry: a tree of keys under HKEY_LOCAL_MACHINE with typed values and
// access lists, and the access checks of a process with or without
// administrator rights. Key handles are kernel handles, as on Windows.
#include <algorithm>
#include <atomic>
#include <optional>

#include "platform/registry.h"
#include "platform/sim/internal.h"

namespace sim::detail {
namespace {

constexpr uint32_t kQueryValue = 0x0001;
constexpr uint32_t kSetValue = 0x0002;
constexpr uint32_t kCreateSubKey = 0x0004;
constexpr uint32_t kEnumerateSubKeys = 0x0008;
constexpr uint32_t kWriteDac = 0x00040000;
constexpr uint32_t kMaximumAllowed = 0x02000000;
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kGenericExecute = 0x20000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kWow64Flags = 0x0300;
constexpr uint32_t kKeyDeleted = 1018;
constexpr uint32_t kBadPathname = 161;
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;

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
  std::mutex lock;
  std::shared_ptr<Key> root = std::make_shared<Key>();
  bool administrator = true;
  bool failNextAccessList = false;
};

Registry& Reg() {
  static Registry* registry = new Registry;
  return *registry;
}

class KeyObject : public Object {
 public:
  KeyObject(std::shared_ptr<Key> key, uint32_t access)
      : Object(Kind::RegKey), key(std::move(key)), access(access) {}
  const std::shared_ptr<Key> key;
  const uint32_t access;  // granted at open
};

uint32_t MapGeneric(uint32_t access) {
  uint32_t mapped = access & ~(kGenericAll | kGenericRead | kGenericWrite | kGenericExecute |
                               kWow64Flags);
  if (access & kGenericAll) mapped |= plat::kKeyAllAccess;
  if (access & kGenericRead) mapped |= plat::kKeyRead;
  if (access & kGenericWrite) mapped |= plat::kKeyWrite;
  if (access & kGenericExecute) mapped |= plat::kKeyRead;
  return mapped;
}

// What the process may do with a key (registry lock held). The root and keys
// with default security grant full access to administrators and read access
// to users; an access list grants what its entries for the process's groups
// allow.
uint32_t GrantedLocked(const Registry& r, const Key& key) {
  if (!key.accessList) return r.administrator ? plat::kKeyAllAccess : plat::kKeyRead;
  uint32_t granted = 0;
  for (const plat::AccessEntry& e : *key.accessList) {
    const bool member = e.who == plat::Principal::BuiltinUsers ||
                        (r.administrator && e.who == plat::Principal::BuiltinAdministrators);
    if (member) granted |= MapGeneric(e.mask);
  }
  return granted;
}

// Checks the wanted access; gives what the handle will hold.
bool AccessAllowedLocked(const Registry& r, const Key& key, uint32_t wanted, uint32_t* holds) {
  const uint32_t granted = GrantedLocked(r, key);
  const uint32_t mapped = MapGeneric(wanted);
  if (mapped & kMaximumAllowed) {
    *holds = granted;
    return granted != 0;
  }
  if ((mapped & ~granted) != 0) return false;
  *holds = mapped;
  return true;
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

// The key a handle names, with the access the handle holds. kHklm is the
// predefined root handle.
struct Opened {
  std::shared_ptr<Key> key;
  uint32_t access = 0;
  int32_t error = 0;
};

Opened ResolveLocked(Registry& r, plat::RegKey handle) {
  Opened o;
  if (handle == plat::kHklm) {
    o.key = r.root;
    o.access = GrantedLocked(r, *r.root);
    return o;
  }
  auto object = LookupAs<KeyObject>(reinterpret_cast<plat::Handle>(handle), Kind::RegKey);
  if (!object) {
    o.error = plat::err::kInvalidHandle;
    return o;
  }
  o.key = object->key;
  o.access = object->access;
  if (o.key->deleted) o.error = kKeyDeleted;
  return o;
}

bool ValidNames(const std::vector<std::string>& parts) {
  return std::all_of(parts.begin(), parts.end(),
                     [](const std::string& p) { return p.size() <= kMaxKeyNameLength; });
}

// Walks an absolute path from the root (test helpers).
std::shared_ptr<Key> WalkLocked(Registry& r, const std::string& path, bool create) {
  std::string rest = path;
  for (const char* prefix : {"HKEY_LOCAL_MACHINE\\", "HKLM\\"}) {
    const std::string p = prefix;
    if (rest.size() >= p.size() && EqualNoCase(rest.substr(0, p.size()), p)) {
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

int32_t NewKeyHandle(std::shared_ptr<Key> key, uint32_t access, plat::RegKey* result) {
  plat::Handle h = InsertHandle(std::make_shared<KeyObject>(std::move(key), access));
  *result = reinterpret_cast<plat::RegKey>(h);
  return 0;
}

}  // namespace

void ResetRegistry() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  MarkDeletedLocked(*r.root);
  r.root = std::make_shared<Key>();
  r.administrator = true;
  r.failNextAccessList = false;
}

std::atomic<uint64_t> g_registryReads{0};
void CountRegistryRead() { g_registryReads.fetch_add(1, std::memory_order_relaxed); }

}  // namespace sim::detail

namespace plat {

using namespace sim::detail;

// Caller memory (names, buffers, results) is read and written only outside the
// registry lock: a bad pointer of the caller faults with no lock of ours held.

int32_t RegistryOpen(RegKey parent, const char* subKey, uint32_t access, RegKey* result) {
  Checkpoint();
  CountRegistryRead();
  if (result == nullptr) return err::kInvalidParameter;
  *result = nullptr;
  const std::vector<std::string> parts = SplitPath(subKey != nullptr ? subKey : "");
  if (!ValidNames(parts)) return err::kInvalidParameter;
  Registry& r = Reg();
  std::shared_ptr<Key> key;
  uint32_t holds = 0;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    Opened base = ResolveLocked(r, parent);
    if (base.error != 0) return base.error;
    key = base.key;
    for (const std::string& part : parts) {
      key = FindChildLocked(*key, part);
      if (!key) return err::kFileNotFound;
    }
    if (!AccessAllowedLocked(r, *key, access, &holds)) return err::kAccessDenied;
  }
  return NewKeyHandle(std::move(key), holds, result);
}

int32_t RegistryCreate(RegKey parent, const char* subKey, uint32_t access, RegKey* result,
                       bool* created) {
  Checkpoint();
  if (result == nullptr) return err::kInvalidParameter;
  *result = nullptr;
  if (created != nullptr) *created = false;
  if (subKey == nullptr) return err::kInvalidParameter;
  if (subKey[0] == '\\') return kBadPathname;
  const std::vector<std::string> parts = SplitPath(subKey);
  if (!ValidNames(parts)) return err::kInvalidParameter;
  Registry& r = Reg();
  std::shared_ptr<Key> key;
  uint32_t holds = 0;
  bool made = false;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    Opened base = ResolveLocked(r, parent);
    if (base.error != 0) return base.error;
    key = base.key;
    bool first = true;
    for (const std::string& part : parts) {
      std::shared_ptr<Key> child = FindChildLocked(*key, part);
      if (!child) {
        // Creating needs the right on the key above: the handle's for the
        // first level, the process's own below it.
        const uint32_t rights = first ? base.access : GrantedLocked(r, *key);
        if ((rights & kCreateSubKey) == 0) return err::kAccessDenied;
        child = AddChildLocked(*key, part);
        made = true;
      } else {
        made = false;
      }
      key = child;
      first = false;
    }
    if (made) {
      // The creator holds what it asked for on the key it just made.
      holds = MapGeneric(access) & ~kMaximumAllowed;
      if (MapGeneric(access) & kMaximumAllowed) holds |= GrantedLocked(r, *key);
    } else if (!AccessAllowedLocked(r, *key, access, &holds)) {
      return err::kAccessDenied;
    }
  }
  if (created != nullptr) *created = made;
  return NewKeyHandle(std::move(key), holds, result);
}

int32_t RegistryQueryValue(RegKey key, const char* name, uint32_t* type, void* data,
                           uint32_t* size) {
  Checkpoint();
  CountRegistryRead();
  if (data != nullptr && size == nullptr) return err::kInvalidParameter;
  const std::string valueName = name != nullptr ? name : "";
  Registry& r = Reg();
  uint32_t valueType = 0;
  std::vector<uint8_t> bytes;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    Opened o = ResolveLocked(r, key);
    if (o.error != 0) return o.error;
    if ((o.access & kQueryValue) == 0) return err::kAccessDenied;
    Value* v = FindValueLocked(*o.key, valueName);
    if (v == nullptr) return err::kFileNotFound;
    valueType = v->type;
    bytes = v->data;
  }
  if (type != nullptr) *type = valueType;
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  if (size == nullptr) return 0;
  if (data == nullptr) {
    *size = length;
    return 0;
  }
  if (*size < length) {
    *size = length;
    return err::kMoreData;
  }
  std::copy(bytes.begin(), bytes.end(), static_cast<uint8_t*>(data));
  *size = length;
  return 0;
}

int32_t RegistrySetValue(RegKey key, const char* name, uint32_t type, const void* data,
                         uint32_t size) {
  Checkpoint();
  if (data == nullptr && size != 0) return err::kInvalidParameter;
  const std::string valueName = name != nullptr ? name : "";
  if (valueName.size() > kMaxValueNameLength) return err::kInvalidParameter;
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> copy(bytes, bytes + size);
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  Opened o = ResolveLocked(r, key);
  if (o.error != 0) return o.error;
  if ((o.access & kSetValue) == 0) return err::kAccessDenied;
  if (Value* v = FindValueLocked(*o.key, valueName)) {
    v->type = type;
    v->data = std::move(copy);
  } else {
    o.key->values.push_back(Value{valueName, type, std::move(copy)});
  }
  return 0;
}

int32_t RegistryEnumSubkey(RegKey key, uint32_t index, char* name, uint32_t* nameLength) {
  Checkpoint();
  CountRegistryRead();
  if (name == nullptr || nameLength == nullptr) return err::kInvalidParameter;
  Registry& r = Reg();
  std::string child;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    Opened o = ResolveLocked(r, key);
    if (o.error != 0) return o.error;
    if ((o.access & kEnumerateSubKeys) == 0) return err::kAccessDenied;
    if (index >= o.key->children.size()) return err::kNoMoreItems;
    child = o.key->children[index]->name;
  }
  // The capacity counts the terminating zero; a short buffer leaves both the
  // buffer and the length as they were.
  if (child.size() + 1 > *nameLength) return err::kMoreData;
  std::copy(child.begin(), child.end(), name);
  name[child.size()] = '\0';
  *nameLength = static_cast<uint32_t>(child.size());
  return 0;
}

int32_t RegistryClose(RegKey key) {
  Checkpoint();
  if (key == kHklm) return 0;
  auto object = LookupAs<Object>(reinterpret_cast<Handle>(key), sim::Kind::RegKey);
  if (!object) return err::kInvalidHandle;
  RemoveHandle(reinterpret_cast<Handle>(key));
  return 0;
}

bool RegistrySetAccessList(RegKey key, const AccessEntry* entries, size_t count) {
  Checkpoint();
  if (entries == nullptr && count != 0) {
    SetError(err::kInvalidParameter);
    return false;
  }
  const std::vector<AccessEntry> list(entries, entries + count);
  uint32_t error = 0;
  {
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    Opened o = ResolveLocked(r, key);
    if (r.failNextAccessList) {
      r.failNextAccessList = false;
      error = err::kNotEnoughMemory;
    } else if (o.error != 0) {
      error = static_cast<uint32_t>(o.error);
    } else if ((o.access & kWriteDac) == 0) {
      error = err::kAccessDenied;
    } else {
      o.key->accessList = list;
    }
  }
  if (error != 0) {
    SetError(error);
    return false;
  }
  return true;
}

}  // namespace plat

namespace sim {

using namespace detail;

uint64_t RegistryReadCount() { return g_registryReads.load(); }

void SetHklmWritable(bool writable) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  r.administrator = writable;
}

void FailNextAccessList() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  r.failNextAccessList = true;
}

bool KeyExists(const std::string& path) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  return WalkLocked(r, path, false) != nullptr;
}

std::vector<plat::AccessEntry> KeyAccessList(const std::string& path) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  std::shared_ptr<Key> key = WalkLocked(r, path, false);
  if (!key || !key->accessList) return {};
  return *key->accessList;
}

bool KeyHasAccessList(const std::string& path) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  std::shared_ptr<Key> key = WalkLocked(r, path, false);
  return key && key->accessList.has_value();
}

bool RegSetValue(const std::string& path, const std::string& name, uint32_t type,
                 const std::vector<uint8_t>& data) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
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
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return RegSetValue(path, name, plat::kRegDword, bytes);
}

bool RegSetString(const std::string& path, const std::string& name, const std::string& value) {
  std::vector<uint8_t> bytes(value.begin(), value.end());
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
  bytes.push_back(0);
  return RegSetValue(path, name, plat::kRegMultiSz, bytes);
}

bool RegGetValue(const std::string& path, const std::string& name, uint32_t* type,
                 std::vector<uint8_t>* data) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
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
  const size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

bool RegDeleteValue(const std::string& path, const std::string& name) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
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
  std::lock_guard<std::mutex> guard(r.lock);
  std::vector<std::string> parts = SplitPath(path);
  if (parts.empty()) return false;
  const std::string last = parts.back();
  std::string parentPath;
  for (size_t i = 0; i + 1 < parts.size(); ++i) parentPath += parts[i] + "\\";
  std::shared_ptr<Key> parent = WalkLocked(r, parentPath, false);
  if (!parent) return false;
  auto& children = parent->children;
  auto it = std::find_if(children.begin(), children.end(),
                         [&](const std::shared_ptr<Key>& k) { return EqualNoCase(k->name, last); });
  if (it == children.end()) return false;
  MarkDeletedLocked(**it);
  children.erase(it);
  return true;
}

std::vector<std::string> RegSubkeys(const std::string& path) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  std::vector<std::string> names;
  std::shared_ptr<Key> key = WalkLocked(r, path, false);
  if (!key) return names;
  for (const auto& child : key->children) names.push_back(child->name);
  return names;
}

}  // namespace sim
