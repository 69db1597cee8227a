// The registry on Windows (advapi32), and the access list of a key built from
// well-known groups.
#include "platform/registry.h"

#include <windows.h>

#include <memory>
#include <vector>

namespace plat {
namespace {

HKEY Native(RegKey key) { return reinterpret_cast<HKEY>(key); }

// AllocateAndInitializeSid's memory must go back through FreeSid, not delete or free, hence the
// custom deleter.
struct SidRelease {
  void operator()(void* sid) const { FreeSid(sid); }
};
using SidHolder = std::unique_ptr<void, SidRelease>;

// The identifier of a well-known principal; empty when it could not be built.
SidHolder WellKnownSid(Principal who) {
  // The number after the authority says how many of the following sub-authorities count: two for
  // the builtin groups (the builtin domain, then the alias), one for the local system. The
  // remaining zeros are filler.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sid = nullptr;
  BOOL ok = FALSE;
  switch (who) {
    case Principal::BuiltinUsers:
      ok = AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0,
                                    0, 0, 0, 0, 0, &sid);
      break;
    case Principal::BuiltinAdministrators:
      ok = AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                    0, 0, 0, 0, 0, &sid);
      break;
    case Principal::LocalSystem:
      ok = AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &sid);
      break;
  }
  // A value outside the switch leaves ok FALSE, so it ends as an empty holder just like a failed
  // allocation.
  return SidHolder(ok ? sid : nullptr);
}

// An access list holds at most this many entries here; the module sets three.
constexpr size_t kMaxEntries = 16;

}  // namespace

// The registry calls return their status directly, so callers check the result and not the last
// error. On failure *result becomes null; on success the caller owns the key and ends it with
// RegistryClose.
int32_t RegistryOpen(RegKey parent, const char* subKey, uint32_t access, RegKey* result) {
  HKEY key = nullptr;
  const LONG status = RegOpenKeyExA(Native(parent), subKey, 0, access, &key);
  if (result != nullptr)
    *result = status == ERROR_SUCCESS ? reinterpret_cast<RegKey>(key) : nullptr;
  return status;
}

int32_t RegistryCreate(RegKey parent, const char* subKey, uint32_t access, RegKey* result,
                       bool* created) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  // The API takes the class name as a non-const pointer, so a writable array is passed instead of
  // a literal.
  char noClass[] = "";
  const LONG status = RegCreateKeyExA(Native(parent), subKey, 0, noClass, REG_OPTION_NON_VOLATILE,
                                      access, nullptr, &key, &disposition);
  if (result != nullptr)
    *result = status == ERROR_SUCCESS ? reinterpret_cast<RegKey>(key) : nullptr;
  // Opening a key that already existed also succeeds, so only the disposition tells the two apart.
  if (created != nullptr) *created = status == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY;
  return status;
}

int32_t RegistryQueryValue(RegKey key, const char* name, uint32_t* type, void* data,
                           uint32_t* size) {
  DWORD valueType = 0;
  // *size goes in as the capacity of data and comes back as the value's size, also when the buffer
  // was too small and the status is ERROR_MORE_DATA.
  DWORD valueSize = size != nullptr ? *size : 0;
  const LONG status =
      RegQueryValueExA(Native(key), name, nullptr, &valueType, static_cast<BYTE*>(data),
                       size != nullptr ? &valueSize : nullptr);
  if (type != nullptr) *type = valueType;
  if (size != nullptr) *size = valueSize;
  return status;
}

int32_t RegistrySetValue(RegKey key, const char* name, uint32_t type, const void* data,
                         uint32_t size) {
  return RegSetValueExA(Native(key), name, 0, type, static_cast<const BYTE*>(data), size);
}

int32_t RegistryEnumSubkey(RegKey key, uint32_t index, char* name, uint32_t* nameLength) {
  if (nameLength == nullptr) return ERROR_INVALID_PARAMETER;
  // In: the room in name, counting the zero. Out, on success: the length without it. Set
  // *nameLength again before each call of an enumeration loop.
  DWORD length = *nameLength;
  const LONG status =
      RegEnumKeyExA(Native(key), index, name, &length, nullptr, nullptr, nullptr, nullptr);
  *nameLength = length;
  return status;
}

int32_t RegistryClose(RegKey key) { return RegCloseKey(Native(key)); }

// Replaces the key's whole access list with one allow entry per element, and changes the key only
// in the last call, so an earlier failure leaves it as it was. The key must have been opened with
// the right to write its access list.
bool RegistrySetAccessList(RegKey key, const AccessEntry* entries, size_t count) {
  // An empty list is refused because a present list without entries would deny everyone.
  if (entries == nullptr || count == 0 || count > kMaxEntries) return false;

  std::vector<SidHolder> sids;
  sids.reserve(count);
  DWORD aclSize = sizeof(ACL);
  for (size_t i = 0; i < count; ++i) {
    SidHolder sid = WellKnownSid(entries[i].who);
    if (!sid) return false;
    // The entry structure ends in a DWORD that is really the start of the identifier, so it is
    // subtracted before the full identifier is added. Two builtin groups and the local system give
    // 8 + 24 + 24 + 20 = 76 bytes, or 19 DWORDs.
    aclSize += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid.get());
    sids.push_back(std::move(sid));
  }

  // DWORD elements keep the list aligned as the system wants it.
  std::vector<DWORD> aclBuffer((aclSize + sizeof(DWORD) - 1) / sizeof(DWORD));
  PACL acl = reinterpret_cast<PACL>(aclBuffer.data());
  if (!InitializeAcl(acl, aclSize, ACL_REVISION)) return false;
  for (size_t i = 0; i < count; ++i) {
    if (!AddAccessAllowedAce(acl, ACL_REVISION, entries[i].mask, sids[i].get())) return false;
  }

  SECURITY_DESCRIPTOR descriptor{};
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) return false;
  // The descriptor only points at acl, so aclBuffer must stay alive until RegSetKeySecurity has
  // returned.
  if (!SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) return false;
  return RegSetKeySecurity(Native(key), DACL_SECURITY_INFORMATION, &descriptor) == ERROR_SUCCESS;
}

}  // namespace plat
