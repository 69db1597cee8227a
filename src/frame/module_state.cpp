// The module's static objects, defined in one place so that they are built in
// this order before attach and destroyed in the reverse order after detach:
// devHbidiMap, devPortNameMap, RegPortNameMap, the log queue.
#include "frame/module_state.h"

#include "frame/printer_registry.h"

namespace qen {

std::atomic<int32_t> g_netShutdownCalled{0};
std::atomic<int32_t> g_dllProcessDetach{0};
std::atomic<int32_t> g_logWriterStop{0};

HbidiMap devHbidiMap;
PortNameMap devPortNameMap;
PortNameMap RegPortNameMap;

namespace log {
LogQueue g_logQueue;
}  // namespace log

}  // namespace qen
