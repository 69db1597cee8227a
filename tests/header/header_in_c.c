/* The public header compiles as strict C89, C99 and C11 (see the build). */
#include "qen2kusb.h"

uint16_t header_in_c_record_size(void) { return (uint16_t)sizeof(QEN_PRINTER); }
