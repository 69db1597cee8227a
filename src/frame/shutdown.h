// Stopping read threads: politely for one printer (setThreadToShutdown, used by
// NetClose and NetWrite) and for all printers (NetShutdown, also run by
// process detach when the host did not call it).
#pragma once

#include <cstdint>

#include "frame/printer_registry.h"

namespace qen {

// False only when the registry mutex could not be had in time or the wake-up
// write failed.
bool setThreadToShutdown(HBIDI handle, bool clearCallback);

// NetShutdown's work, without the export guard.
void NetShutdownBody();

// Whether every read thread that NetShutdown met has ended. False when one
// could be neither stopped nor ended by force: it may still use its printer,
// so process detach then keeps the printer objects rather than freeing them
// (this call logs that).
bool EveryReadThreadStopped();

}  // namespace qen
