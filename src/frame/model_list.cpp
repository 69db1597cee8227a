/*
 * Reads one multi-string registry value into a vector, giving an empty list when the key cannot be
 * opened, the query fails or the type differs.
 */
#include "frame/model_list.h"

#include "platform/registry.h"

namespace qen {

std::vector<std::string> ReadPacketModelList() {
  constexpr uint32_t kMaxBytes = 16 * 1024;
  std::vector<std::string> models;
  plat::RegKey key = nullptr;
  if (plat::RegistryOpen(plat::kHklm, "SOFTWARE\\QUENRIX\\Optavane\\QENUSB", plat::kKeyRead,
                         &key) != 0) {
    return models;
  }
  std::string data(kMaxBytes, '\0');
  uint32_t type = 0;
  uint32_t size = kMaxBytes;
  const int32_t rc = plat::RegistryQueryValue(key, "ReadPacketModels", &type, &data[0], &size);
  plat::RegistryClose(key);
  if (rc != 0 || type != plat::kRegMultiSz) return models;
  data.resize(size < kMaxBytes ? size : kMaxBytes);
  // Zero-separated strings, ended by an empty one.
  size_t at = 0;
  while (at < data.size()) {
    const size_t end = data.find('\0', at);
    // Without a closing zero the last name runs to the end of the data. For "A\0B\0\0", at goes 0,
    // 2, 4, and the empty string at 4 stops the loop.
    const size_t stop = end == std::string::npos ? data.size() : end;
    if (stop == at) break;
    models.push_back(data.substr(at, stop - at));
    at = stop + 1;
  }
  return models;
}

}  // namespace qen
