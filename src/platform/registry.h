// The system registry: keys under HKEY_LOCAL_MACHINE, values, subkey walks and
// access lists. Results are the platform's error codes (0 = success).
#pragma once

#include "platform/types.h"

namespace plat {

struct RegKeyTag;
using RegKey = RegKeyTag*;
inline RegKey const kHklm = reinterpret_cast<RegKey>(static_cast<uintptr_t>(0x80000002u));

constexpr uint32_t kKeyRead = 0x20019;
constexpr uint32_t kKeyWrite = 0x20006;
constexpr uint32_t kKeyAllAccess = 0xF003F;

constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiSz = 7;

int32_t RegistryOpen(RegKey parent, const char* subKey, uint32_t access, RegKey* result);
// Creates the key (non-volatile, no class, default security) or opens it.
int32_t RegistryCreate(RegKey parent, const char* subKey, uint32_t access, RegKey* result,
                       bool* created);
// As RegQueryValueEx: *size is the capacity on entry, the value's size on return;
// a value larger than the capacity gives 234 (more data).
int32_t RegistryQueryValue(RegKey key, const char* name, uint32_t* type, void* data,
                           uint32_t* size);
int32_t RegistrySetValue(RegKey key, const char* name, uint32_t type, const void* data,
                         uint32_t size);
// As RegEnumKeyEx: *nameLength is the capacity on entry (with the zero), the
// name's length without the zero on return; 259 after the last subkey.
int32_t RegistryEnumSubkey(RegKey key, uint32_t index, char* name, uint32_t* nameLength);
int32_t RegistryClose(RegKey key);

enum class Principal { BuiltinUsers, BuiltinAdministrators, LocalSystem };
struct AccessEntry {
  Principal who;
  uint32_t mask;  // access-allowed rights
};
// Replaces the key's access list (DACL only) with the given allow entries, in
// order. False when the descriptor could not be built or applied.
bool RegistrySetAccessList(RegKey key, const AccessEntry* entries, size_t count);

}  // namespace plat
