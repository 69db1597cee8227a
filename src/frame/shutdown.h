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

// Process detach, after NetShutdown: releases every printer object of
// devHbidiMap with its kernel objects and empties the map, so that nothing of
// the module stays behind after unload. When a read thread could be neither
// stopped nor ended by force, the printers are kept (that thread may still use
// its printer and look it up), and the log says so.
void ReleasePrinterObjects();

}  // namespace qen
