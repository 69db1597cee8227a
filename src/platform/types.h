// Basic types and numbers of the platform seam. The module sees the operating
// system only through the headers of this folder; results keep the platform's
// own numbers (wait results, last-error codes) because the module logs them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

// Kernel objects and files. Opaque to the module.
using Handle = void*;
inline Handle const kInvalidHandle = reinterpret_cast<Handle>(static_cast<intptr_t>(-1));

inline bool IsValid(Handle h) { return h != nullptr && h != kInvalidHandle; }

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Wait results.
constexpr uint32_t kWaitSignalled = 0;       // WAIT_OBJECT_0
constexpr uint32_t kWaitAbandoned = 0x80;    // WAIT_ABANDONED
constexpr uint32_t kWaitIoCompletion = 0xC0; // WAIT_IO_COMPLETION (192)
constexpr uint32_t kWaitTimedOut = 258;      // WAIT_TIMEOUT
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

// Last-error codes the module and its tests look at.
namespace err {
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kPathNotFound = 3;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kNotEnoughMemory = 8;
constexpr uint32_t kGenFailure = 31;
constexpr uint32_t kCrc = 23;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kInsufficientBuffer = 122;
constexpr uint32_t kAlreadyExists = 183;
constexpr uint32_t kMoreData = 234;
constexpr uint32_t kNoMoreItems = 259;
constexpr uint32_t kNotOwner = 288;
constexpr uint32_t kTooManyPosts = 298;
constexpr uint32_t kOperationAborted = 995;
constexpr uint32_t kIoIncomplete = 996;
constexpr uint32_t kIoPending = 997;
constexpr uint32_t kCantAccessFile = 1920;
constexpr uint32_t kDeviceNotConnected = 1167;
}  // namespace err

// Exit code of a thread that still runs.
constexpr uint32_t kStillActive = 259;

}  // namespace plat
