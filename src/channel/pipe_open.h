// Opening one of a printer's three pipes: the control pipe (the bare device
// path), PIPE00 (bulk out) and PIPE01 (bulk in), with one retry and a
// discovery run after each failure.
#pragma once

#include "platform/types.h"

namespace qen {

constexpr char kControlPipe[] = "CTLPIPE";
constexpr char kWritePipe[] = "PIPE00";
constexpr char kReadPipe[] = "PIPE01";

// The caller owns the returned handle; the invalid handle value after two
// failed opens. PIPE01 is opened for overlapped reads.
plat::Handle OpenUsbHandle(const char* devicePath, const char* pipeName);

class IoFactory;
// The same for a printer's channel, with its current path at every attempt:
// when the discovery run after a failed attempt has given the printer a new
// path, the retry opens that one.
plat::Handle OpenUsbHandle(const IoFactory& io, const char* pipeName);

}  // namespace qen
