// The registry calls of the seam on the simulated registry, as advapi32 makes
// them: key handles (kernel handles, as on Windows), the access checks of a
// process with or without administrator rights, values and access lists.
#include <algorithm>
#include <shared_mutex>

#include "platform/sim/registry_internal.h"

namespace sim::detail {
namespace {

// Access rights as bits of a mask. MapGeneric turns the four generic bits into specific ones, and
// AccessAllowedLocked treats kMaximumAllowed as a request for whatever the key grants.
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

// What a key handle stands for. It shares ownership of the key, so a key deleted from the tree
// stays in memory while a handle is open on it, and ResolveLocked can still read its `deleted`
// mark.
class KeyObject : public Object {
 public:
  KeyObject(std::shared_ptr<Key> key, uint32_t access)
      : Object(Kind::RegKey), key(std::move(key)), access(access) {}
  const std::shared_ptr<Key> key;
  // Never computed again: a later change of the access list or of the process's rights does not
  // touch handles already open.
  const uint32_t access;  // granted at open
};

// Replaces generic bits by the rights they stand for and drops the Wow64 flags, so these never
// count as a right that could be refused. Other bits pass through, kMaximumAllowed among them. For
// example, 0x80000000 | 0x0100 becomes just kKeyRead.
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
  // Rights add up over the matching entries, and an administrator matches those for users too. A
  // list that is present but has no matching entry grants nothing, even to an administrator.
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
  // With kMaximumAllowed the other wanted bits are not checked: the handle holds all that is
  // granted, and the call fails only when that is nothing.
  if (mapped & kMaximumAllowed) {
    *holds = granted;
    return granted != 0;
  }
  // One missing right refuses the whole request; the handle is never given a part of it. A request
  // for no rights passes and gives a handle that holds none.
  if ((mapped & ~granted) != 0) return false;
  *holds = mapped;
  return true;
}

// The key a handle names, with the access the handle holds. kHklm is the
// predefined root handle.
struct Opened {
  std::shared_ptr<Key> key;
  uint32_t access = 0;
  int32_t error = 0;
};

// Turns a handle into its key, or sets `error`, which callers must test before they use `key` or
// `access`. The lock must stay held while they use the key, as its contents are guarded by it.
Opened ResolveLocked(Registry& r, plat::RegKey handle) {
  Opened o;
  if (handle == plat::kHklm) {
    o.key = r.root;
    // The root's access is worked out at each call, so a change of the process's rights shows at
    // once here, unlike on an opened handle.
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

// The limit is for each part, not for the whole path: a part of 255 characters passes, one of 256
// fails.
bool ValidNames(const std::vector<std::string_view>& parts) {
  return std::all_of(parts.begin(), parts.end(),
                     [](std::string_view p) { return p.size() <= kMaxKeyNameLength; });
}

// Writes to the caller's `result`, so it must be called after the registry lock is released.
int32_t NewKeyHandle(std::shared_ptr<Key> key, uint32_t access, plat::RegKey* result) {
  plat::Handle h = InsertHandle(std::make_shared<KeyObject>(std::move(key), access));
  *result = reinterpret_cast<plat::RegKey>(h);
  return 0;
}

}  // namespace

std::atomic<uint64_t> g_registryReads{0};
// Relaxed order is enough for a plain count that no other data depends on.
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
  // The parts are views into this copy, so it must live until the walk is done.
  const std::string path = subKey != nullptr ? subKey : "";
  const std::vector<std::string_view> parts = SplitPath(path);
  if (!ValidNames(parts)) return err::kInvalidParameter;
  Registry& r = Reg();
  std::shared_ptr<Key> key;
  uint32_t holds = 0;
  {
    std::shared_lock<std::shared_mutex> guard(r.lock);
    Opened base = ResolveLocked(r, parent);
    if (base.error != 0) return base.error;
    key = base.key;
    for (std::string_view part : parts) {
      key = FindChildLocked(*key, part);
      if (!key) return err::kFileNotFound;
    }
    // Only the last key's rights are checked, neither those of the keys passed on the way nor the
    // access held by `parent`. A path without parts checks the parent key afresh and opens a new
    // handle on it.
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
  // Must be tested on the raw text, since SplitPath drops empty parts and would hide the leading
  // backslash. RegistryOpen has no such test and ignores the backslash.
  if (subKey[0] == '\\') return kBadPathname;
  const std::string path = subKey;
  const std::vector<std::string_view> parts = SplitPath(path);
  if (!ValidNames(parts)) return err::kInvalidParameter;
  Registry& r = Reg();
  std::shared_ptr<Key> key;
  uint32_t holds = 0;
  bool made = false;
  {
    // Exclusive, unlike in RegistryOpen, because the walk may add keys; looking up and adding
    // under one lock keeps two callers from both making the same key.
    std::lock_guard<std::shared_mutex> guard(r.lock);
    Opened base = ResolveLocked(r, parent);
    if (base.error != 0) return base.error;
    key = base.key;
    bool first = true;
    for (std::string_view part : parts) {
      std::shared_ptr<Key> child = FindChildLocked(*key, part);
      if (!child) {
        // Creating needs the right on the key above: the handle's for the
        // first level, the process's own below it.
        const uint32_t rights = first ? base.access : GrantedLocked(r, *key);
        if ((rights & kCreateSubKey) == 0) return err::kAccessDenied;
        child = AddChildLocked(*key, part);
        made = true;
      } else {
        // After the loop `made` tells about the last part only. With A present and B missing,
        // "A\B" gives false, then true; once a key was made, everything below it is missing as
        // well.
        made = false;
      }
      key = child;
      first = false;
    }
    if (made) {
      // The creator holds what it asked for on the key it just made.
      holds = MapGeneric(access) & ~kMaximumAllowed;
      // kMaximumAllowed is taken out of the held rights, being a request and not a right, and
      // replaced by what the new key grants.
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
  // Without a size there is no telling how much fits into the buffer.
  if (data != nullptr && size == nullptr) return err::kInvalidParameter;
  const std::string valueName = name != nullptr ? name : "";
  Registry& r = Reg();
  uint32_t valueType = 0;
  std::vector<uint8_t> bytes;
  {
    std::shared_lock<std::shared_mutex> guard(r.lock);
    Opened o = ResolveLocked(r, key);
    if (o.error != 0) return o.error;
    if ((o.access & kQueryValue) == 0) return err::kAccessDenied;
    Value* v = FindValueLocked(*o.key, valueName);
    if (v == nullptr) return err::kFileNotFound;
    valueType = v->type;
    // Copied because another thread may change or delete the value as soon as the lock is
    // released.
    bytes = v->data;
  }
  // Set before the size checks, so the caller learns the type even when the buffer is missing or
  // too small.
  if (type != nullptr) *type = valueType;
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  if (size == nullptr) return 0;
  if (data == nullptr) {
    *size = length;
    return 0;
  }
  // A buffer that is too small stays untouched and the needed size is reported: for a value of 10
  // bytes and a `*size` of 4, the call gives kMoreData and sets `*size` to 10. The caller can then
  // try again.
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
  // The data is copied before the lock is taken. Null data gets here only with size 0 and makes an
  // empty value.
  std::vector<uint8_t> copy(bytes, bytes + size);
  Registry& r = Reg();
  std::lock_guard<std::shared_mutex> guard(r.lock);
  Opened o = ResolveLocked(r, key);
  if (o.error != 0) return o.error;
  if ((o.access & kSetValue) == 0) return err::kAccessDenied;
  if (Value* v = FindValueLocked(*o.key, valueName)) {
    // An existing value keeps its place and the case of its name; only type and data are replaced.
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
    std::shared_lock<std::shared_mutex> guard(r.lock);
    Opened o = ResolveLocked(r, key);
    if (o.error != 0) return o.error;
    if ((o.access & kEnumerateSubKeys) == 0) return err::kAccessDenied;
    // The index counts in name order, so callers walk from 0 until kNoMoreItems. A subkey added or
    // deleted between two calls shifts the later ones, and the walk may repeat or skip a name.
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
  // The predefined root is not in the handle table, so there is nothing to remove.
  if (key == kHklm) return 0;
  // Does not go through ResolveLocked, so a handle on a deleted key can still be closed.
  auto object = LookupAs<Object>(reinterpret_cast<Handle>(key), sim::Kind::RegKey);
  if (!object) return err::kInvalidHandle;
  RemoveHandle(reinterpret_cast<Handle>(key));
  return 0;
}

// Unlike the calls above, it returns false and leaves the code in the thread's error through
// SetError.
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
    std::lock_guard<std::shared_mutex> guard(r.lock);
    Opened o = ResolveLocked(r, key);
    // Tested before the handle's own errors, so the next call that gets this far uses up the
    // injected failure, even one with a bad handle.
    if (r.failNextAccessList) {
      r.failNextAccessList = false;
      error = err::kNotEnoughMemory;
    } else if (o.error != 0) {
      error = static_cast<uint32_t>(o.error);
    } else if ((o.access & kWriteDac) == 0) {
      error = err::kAccessDenied;
    } else {
      // Replaces the whole list. A count of 0 stores an empty list, which grants nothing, whereas
      // a key without a list has the default security.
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

