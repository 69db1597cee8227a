// Module-wide flags and the static objects that exist before the loader's
// attach notification reaches the module.
#pragma once

#include <atomic>
#include <cstdint>

#include "frame/log_queue.h"

namespace qen {

// NetShutdown has run at least once.
extern std::atomic<int32_t> g_netShutdownCalled;
// Device work is over: read threads and the log writer end when they see it.
extern std::atomic<int32_t> g_dllProcessDetach;
inline bool ShuttingDown() { return g_dllProcessDetach.load() != 0; }
// Set at process detach: the log writer ends when it sees it.
extern std::atomic<int32_t> g_logWriterStop;

namespace log {
// Lines waiting for the log writer: heap blocks from the C runtime's allocator,
// owned by the queue until written; guarded by the log mutex.
extern LogQueue g_logQueue;
}  // namespace log

}  // namespace qen
