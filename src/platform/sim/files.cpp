// Files: drive C: is a host directory. Opens take the arguments of CreateFileA
// and give its results and error codes; other paths go to the registered path
// openers (devices) or fail with 3.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/files.h"
#include "platform/sim/internal.h"

namespace sim::detail {
namespace {

constexpr uint32_t kCreateNew = 1;
constexpr uint32_t kTruncateExisting = 5;
constexpr uint32_t kFileExists = 80;
constexpr uint32_t kDiskFull = 112;

uint32_t ErrorFromErrno(int e) {
  switch (e) {
    case ENOENT: return plat::err::kFileNotFound;
    case ENOTDIR: return plat::err::kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return plat::err::kAccessDenied;
    case EEXIST: return kFileExists;
    case ENOSPC: return kDiskFull;
    case ENOMEM: return plat::err::kNotEnoughMemory;
    case EBADF: return plat::err::kInvalidHandle;
    case ELOOP: return plat::err::kCantAccessFile;
    default: return plat::err::kGenFailure;
  }
}

// The hold on file writes (sim::HoldFileWrites) and the count of writes, for
// the tests that wait on them; WriteLock().
struct WriteHold {
  bool held = false;
  bool afterWriting = false;  // the write is made, and the call held on its way out
  size_t waiting = 0;
};
std::mutex& WriteLock() {
  static auto* lock = new std::mutex;  // never destroyed: threads may outlive exit
  return *lock;
}
WriteHold g_writeHold;
uint64_t g_fileWrites = 0;

void CountFileWrite() {
  std::lock_guard<std::mutex> guard(WriteLock());
  ++g_fileWrites;
  NotifyWaitsOn(WriteLock());
}

bool HoldsAfterWriting() {
  std::lock_guard<std::mutex> guard(WriteLock());
  return g_writeHold.afterWriting;
}

// Waits while writes are held. False when the thread was asked to end.
bool PassWriteHold() {
  std::unique_lock<std::mutex> lock(WriteLock());
  if (!g_writeHold.held) return true;
  ++g_writeHold.waiting;
  NotifyWaitsOn(WriteLock());
  const Block result =
      BlockUntil(lock, CurrentThread(), kNoDeadline, false, [] { return !g_writeHold.held; });
  --g_writeHold.waiting;
  return result != Block::Terminated;
}

// An open file of drive C:. A handle opened on a symbolic link itself (open of
// the name with FILE_FLAG_OPEN_REPARSE_POINT) can be queried but not written.
class FileObject : public Object {
 public:
  FileObject(int fd, uint32_t access, bool linkItself)
      : Object(Kind::File), fd_(fd), access_(access), linkItself_(linkItself) {}
  ~FileObject() override { ::close(fd_); }

  bool Write(const void* data, uint32_t count, uint32_t* written) override {
    if (written != nullptr) *written = 0;
    if (linkItself_ || (access_ & plat::kGenericWrite) == 0) {
      SetError(plat::err::kAccessDenied);
      return false;
    }
    if (data == nullptr && count != 0) {
      SetError(plat::err::kInvalidParameter);
      return false;
    }
    // A thread ended by force in the hold ends on its way out of the call.
    if (!HoldsAfterWriting() && !PassWriteHold()) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t done = 0;
    while (done < count) {
      const ssize_t n = ::write(fd_, bytes + done, count - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (written != nullptr) *written = done;
        SetError(ErrorFromErrno(errno));
        return false;
      }
      done += static_cast<uint32_t>(n);
    }
    if (written != nullptr) *written = done;
    CountFileWrite();
    // Held after writing, a thread ended by force has made its write but never
    // sees the call return. That hold is for this one write.
    if (HoldsAfterWriting()) {
      PassWriteHold();
      HoldFileWrites(false);
    }
    return true;
  }

  bool QueryLinks(FileLinks* links) override {
    struct stat st {};
    if (links == nullptr) {
      SetError(plat::err::kInvalidParameter);
      return false;
    }
    if (::fstat(fd_, &st) != 0) {
      SetError(ErrorFromErrno(errno));
      return false;
    }
    links->plainFile = S_ISREG(st.st_mode) && !linkItself_;
    links->linkCount = static_cast<uint32_t>(st.st_nlink);
    return true;
  }

  bool Size(uint64_t* size) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      SetError(ErrorFromErrno(errno));
      return false;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return true;
  }

  bool Truncate() override {
    if (linkItself_ || (access_ & plat::kGenericWrite) == 0) {
      SetError(plat::err::kAccessDenied);
      return false;
    }
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
      SetError(ErrorFromErrno(errno));
      return false;
    }
    return true;
  }

 private:
  int fd_;
  uint32_t access_;
  bool linkItself_;
};

struct Drive {
  std::mutex lock;
  std::string directory;       // empty until first use
  std::string madeDirectory;   // the temporary directory we made, removed later
  int failOpens = 0;
  uint32_t failError = plat::err::kAccessDenied;
};

void RemoveMade(const std::string& made) {
  if (made.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(made, ignored);
}

Drive& TheDrive() {
  static Drive* drive = [] {
    auto* d = new Drive;
    // The temporary drive goes at exit (a directory given by SetCDrive stays).
    std::atexit([] {
      std::lock_guard<std::mutex> guard(drive->lock);
      RemoveMade(drive->madeDirectory);
      drive->madeDirectory.clear();
    });
    return d;
  }();
  return *drive;
}


std::string MakeTemporaryDrive() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/qensim-c-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return {};
  return std::string(buffer.data());
}

std::string DriveDirectoryLocked(Drive& d) {
  if (d.directory.empty()) {
    d.directory = MakeTemporaryDrive();
    d.madeDirectory = d.directory;
  }
  return d.directory;
}

// "C:\a\b" (either slash, either case of the drive letter) to "a/b" with "."
// and ".." resolved inside the drive, as Windows resolves them. False when the
// name is not an absolute name on drive C:.
bool DriveRelative(const std::string& path, std::string* relative) {
  if (path.size() < 3 || (path[0] != 'C' && path[0] != 'c') || path[1] != ':' ||
      (path[2] != '\\' && path[2] != '/')) {
    return false;
  }
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&] {
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (size_t i = 3; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '\\' || c == '/') {
      flush();
    } else {
      part += c;
    }
  }
  flush();
  relative->clear();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) *relative += '/';
    *relative += parts[i];
  }
  return true;
}

std::shared_ptr<Object> OpenOnDrive(const OpenRequest& request, const std::string& hostPath,
                                    uint32_t* error, bool* existed) {
  int flags = O_CLOEXEC;
  const bool read = (request.access & plat::kGenericRead) != 0;
  const bool write = (request.access & plat::kGenericWrite) != 0;
  flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  switch (request.disposition) {
    case kCreateNew: flags |= O_CREAT | O_EXCL; break;
    case plat::kCreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case plat::kOpenExisting: break;
    case plat::kOpenAlways: flags |= O_CREAT; break;
    case kTruncateExisting:
      if (!write) {
        *error = plat::err::kInvalidParameter;
        return nullptr;
      }
      flags |= O_TRUNC;
      break;
    default:
      *error = plat::err::kInvalidParameter;
      return nullptr;
  }
  if (request.flags & plat::kFileFlagWriteThrough) flags |= O_DSYNC;
  const bool noFollow = (request.flags & plat::kFileFlagOpenReparsePoint) != 0;
  if (noFollow) flags |= O_NOFOLLOW;

  struct stat before {};
  *existed = ::lstat(hostPath.c_str(), &before) == 0;
  int fd = ::open(hostPath.c_str(), flags, 0644);
  bool linkItself = false;
  if (fd < 0 && noFollow && errno == ELOOP) {
    // The name is a symbolic link: like Windows with the flag, open the link
    // itself, not what it points to. Such a handle cannot write.
    if (request.disposition == kCreateNew) {
      *error = kFileExists;
      return nullptr;
    }
    fd = ::open(hostPath.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    linkItself = fd >= 0;
  }
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) {
      // Tell a missing directory on the way (3) from a missing file (2).
      const std::filesystem::path parent = std::filesystem::path(hostPath).parent_path();
      struct stat st {};
      *error = ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? plat::err::kFileNotFound
                                                                       : plat::err::kPathNotFound;
    } else {
      *error = ErrorFromErrno(e);
    }
    return nullptr;
  }
  struct stat st {};
  if (!linkItself && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);  // a directory needs backup semantics on Windows
    *error = plat::err::kAccessDenied;
    return nullptr;
  }
  return std::make_shared<FileObject>(fd, request.access, linkItself);
}

}  // namespace

void ResetFiles() {
  HoldFileWrites(false);
  Drive& d = TheDrive();
  std::lock_guard<std::mutex> guard(d.lock);
  RemoveMade(d.madeDirectory);
  d.madeDirectory.clear();
  d.directory.clear();  // a fresh temporary directory at next use
  d.failOpens = 0;
}

}  // namespace sim::detail

namespace sim {

using namespace detail;

void SetCDrive(const std::string& directory) {
  Drive& d = TheDrive();
  std::lock_guard<std::mutex> guard(d.lock);
  d.directory = directory;
}

std::string CDrivePath() {
  Drive& d = TheDrive();
  std::lock_guard<std::mutex> guard(d.lock);
  return DriveDirectoryLocked(d);
}

std::string HostPath(const std::string& windowsPath) {
  std::string relative;
  if (!DriveRelative(windowsPath, &relative)) return {};
  const std::string root = CDrivePath();
  return relative.empty() ? root : root + "/" + relative;
}

void FailNextFileOpens(int count, uint32_t error) {
  Drive& d = TheDrive();
  std::lock_guard<std::mutex> guard(d.lock);
  d.failOpens = count;
  d.failError = error;
}

void HoldFileWrites(bool hold, bool afterWriting) {
  std::lock_guard<std::mutex> guard(WriteLock());
  g_writeHold.held = hold;
  g_writeHold.afterWriting = hold && afterWriting;
  NotifyWaitsOn(WriteLock());
}

void WaitForHeldFileWrites(size_t count) {
  std::unique_lock<std::mutex> lock(WriteLock());
  BlockUntil(lock, CurrentThread(), kNoDeadline, false,
             [count] { return g_writeHold.waiting >= count; });
}

void WaitForFileWrites(uint64_t count) {
  std::unique_lock<std::mutex> lock(WriteLock());
  BlockUntil(lock, CurrentThread(), kNoDeadline, false, [count] { return g_fileWrites >= count; });
}

uint64_t FileWriteCount() {
  std::lock_guard<std::mutex> guard(WriteLock());
  return g_fileWrites;
}

}  // namespace sim

namespace plat {

using namespace sim::detail;

Handle OpenPath(const char* path, uint32_t access, uint32_t shareMode, void* security,
                uint32_t disposition, uint32_t flags, Handle templateFile) {
  Checkpoint();
  if (path == nullptr) {
    SetError(err::kPathNotFound);
    return kInvalidHandle;
  }
  const OpenRequest request{path, access, shareMode, disposition, flags};
  uint32_t error = err::kPathNotFound;
  std::shared_ptr<Object> object;
  bool existed = false;
  if (PathOpener opener = FindPathOpener(request.path)) {
    object = opener(request, &error);
  } else {
    std::string relative;
    if (!DriveRelative(request.path, &relative)) {
      SetError(err::kPathNotFound);
      return kInvalidHandle;
    }
    {
      Drive& d = TheDrive();
      std::lock_guard<std::mutex> guard(d.lock);
      if (d.failOpens > 0) {
        --d.failOpens;
        SetError(d.failError);
        return kInvalidHandle;
      }
    }
    const std::string root = sim::CDrivePath();
    if (root.empty()) {  // no host directory could be made: there is no drive C:
      SetError(err::kPathNotFound);
      return kInvalidHandle;
    }
    const std::string hostPath = relative.empty() ? root : root + "/" + relative;
    object = OpenOnDrive(request, hostPath, &error, &existed);
  }
  if (!object) {
    SetError(error);
    return kInvalidHandle;
  }
  Handle h = InsertHandle(std::move(object));
  // As CreateFileA: opening an existing file with CREATE_ALWAYS or OPEN_ALWAYS
  // succeeds and says so in the last error.
  const bool always = disposition == kCreateAlways || disposition == kOpenAlways;
  SetError(always && existed ? err::kAlreadyExists : err::kSuccess);
  return h;
}

bool WriteToFile(Handle file, const void* data, uint32_t count, uint32_t* written) {
  Checkpoint();
  bool ok = false;
  {
    std::shared_ptr<Object> object = LookupHandle(file);
    if (!object) {
      if (written != nullptr) *written = 0;
      SetError(err::kInvalidHandle);
      return false;
    }
    ok = object->Write(data, count, written);
  }
  Checkpoint();
  return ok;
}

bool QueryFileLinks(Handle file, FileLinkInfo* info) {
  Checkpoint();
  std::shared_ptr<Object> object = LookupHandle(file);
  if (!object) {
    SetError(err::kInvalidHandle);
    return false;
  }
  if (info == nullptr) {
    SetError(err::kInvalidParameter);
    return false;
  }
  FileLinks links{};
  if (!object->QueryLinks(&links)) return false;
  info->plainFile = links.plainFile;
  info->linkCount = links.linkCount;
  return true;
}

bool QueryFileSize(Handle file, uint64_t* size) {
  Checkpoint();
  auto object = std::dynamic_pointer_cast<FileObject>(LookupHandle(file));
  if (!object) {
    SetError(err::kInvalidHandle);
    return false;
  }
  if (size == nullptr) {
    SetError(err::kInvalidParameter);
    return false;
  }
  return object->Size(size);
}

bool TruncateFile(Handle file) {
  Checkpoint();
  std::shared_ptr<Object> object = LookupHandle(file);
  if (!object) {
    SetError(err::kInvalidHandle);
    return false;
  }
  return object->Truncate();
}

}  // namespace plat
