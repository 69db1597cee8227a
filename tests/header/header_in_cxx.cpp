// The public header compiles as strict C++98 and C++11 (see the build).
#include "qen2kusb.h"

uint16_t header_in_cxx_record_size() { return static_cast<uint16_t>(sizeof(QEN_PRINTER)); }
