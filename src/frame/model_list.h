// The read-packet model list: names of printer models that are read in 64-byte
// packets (all others in 32-byte packets). Configured by the optional
// REG_MULTI_SZ value "ReadPacketModels" under the module's key; empty when
// absent.
#pragma once

#include <string>
#include <vector>

namespace qen {

std::vector<std::string> ReadPacketModelList();

}  // namespace qen
