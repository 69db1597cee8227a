// How the module's exports are declared: C linkage, the host's calling
// convention, visible outside the module (the Windows build names and numbers
// them in qen2kusb.def).
#pragma once

#include "qen2kusb.h"

#if defined(_WIN32)
#define QEN_EXPORT extern "C"
#else
#define QEN_EXPORT extern "C" __attribute__((visibility("default")))
#endif
