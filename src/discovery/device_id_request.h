// Reading a printer's IEEE 1284 device ID over its symbolic name.
#pragma once

#include <cstdint>

namespace qen {

// Opens the device through the filtered open and issues the device ID
// request. On success `buffer` holds the text (the bytes returned less the
// two of the length field, cut to fit) with a terminating zero and *length
// the bytes stored, the zero included; *length is the buffer's capacity on
// entry. On failure both are left as they were.
void GetDeviceIdString(const char* ctlPipeName, char* buffer, uint32_t* length);

}  // namespace qen
