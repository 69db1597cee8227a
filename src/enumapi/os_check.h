// The enumeration and information exports work only on the NT family, major
// version 5 or later.
#pragma once

namespace qen {
bool IsSupportedOs();
}
