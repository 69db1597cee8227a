// File opens, synchronous writes and the checks the log file needs.
#pragma once

#include "platform/types.h"

namespace plat {

constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kFileShareRead = 1;
constexpr uint32_t kFileShareWrite = 2;
constexpr uint32_t kCreateAlways = 2;
constexpr uint32_t kOpenExisting = 3;
constexpr uint32_t kOpenAlways = 4;
constexpr uint32_t kFileAttributeNormal = 0x80;
constexpr uint32_t kFileFlagWriteThrough = 0x80000000u;
constexpr uint32_t kFileFlagOpenReparsePoint = 0x00200000u;
constexpr uint32_t kFileFlagOverlapped = 0x40000000u;

// CreateFileA with its seven arguments; the security attributes and the
// template are passed through unchanged (the module always passes none).
Handle OpenPath(const char* path, uint32_t access, uint32_t shareMode, void* security,
                uint32_t disposition, uint32_t flags, Handle templateFile);

bool WriteToFile(Handle file, const void* data, uint32_t count, uint32_t* written);

// What an opened name is: a plain file (no directory, no link of any kind)
// and how many names the file has.
struct FileLinkInfo {
  bool plainFile;
  uint32_t linkCount;
};
bool QueryFileLinks(Handle file, FileLinkInfo* info);

// Cuts the file to length 0 and places the file pointer at its start.
bool TruncateFile(Handle file);

// The file's size in bytes.
bool QueryFileSize(Handle file, uint64_t* size);

}  // namespace plat
