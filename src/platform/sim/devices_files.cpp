// Device files of the simulated USB devices: opens of interface paths and
// their pipes, control requests, writes to \PIPE00, and the asynchronous
// reads of \PIPE01 started, waited for and cancelled, as Windows does them
// (see sim_devices.h). How a read completes is in devices_completions.cpp.
#include <algorithm>
#include <cstring>

#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/sim/devices_internal.h"

namespace sim::detail {
namespace {

// One open handle on a device path.
class DeviceFile : public Object {
 public:
  DeviceFile(std::shared_ptr<Device> device, Pipe pipe, uint32_t access, uint32_t flags,
             uint32_t generation, uint64_t openId, std::string path)
      : Object(Kind::Device), device_(std::move(device)), pipe_(pipe), access_(access),
        flags_(flags), generation_(generation), openId_(openId), path_(std::move(path)) {}

  const std::shared_ptr<Device>& device() const { return device_; }
  Pipe pipe() const { return pipe_; }
  uint32_t access() const { return access_; }
  uint32_t flags() const { return flags_; }
  uint32_t generation() const { return generation_; }

  bool Write(const void* data, uint32_t count, uint32_t* written) override;
  void HandleClosed() override;

 private:
  std::shared_ptr<Device> device_;
  Pipe pipe_;
  uint32_t access_;
  uint32_t flags_;
  uint32_t generation_;
  uint64_t openId_;
  std::string path_;
};

// Unplugs the device when a trigger for this operation is due (no lock held).
void RunUnplugTrigger(const std::shared_ptr<Device>& device, DeviceOp op) {
  bool unplug = false;
  {
    std::lock_guard<std::mutex> guard(device->lock);
    unplug = TakeUnplugTriggerLocked(*device, op);
  }
  if (unplug) sim::Unplug(device->id);
}

bool Fail(uint32_t error) {
  SetError(error);
  return false;
}

bool DeviceFile::Write(const void* data, uint32_t count, uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (pipe_ != Pipe::Out) return Fail(kErrorInvalidFunction);
  if ((access_ & plat::kGenericWrite) == 0) return Fail(plat::err::kAccessDenied);
  if (data == nullptr && count != 0) return Fail(plat::err::kInvalidParameter);
  RunUnplugTrigger(device_, DeviceOp::Write);
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> copy(bytes, bytes + count);
  std::function<void(const std::vector<uint8_t>&)> listener;
  {
    std::lock_guard<std::mutex> guard(device_->lock);
    Device& d = *device_;
    if (!d.Alive(generation_)) return Fail(plat::err::kDeviceNotConnected);
    if (d.writeFaults > 0) {
      --d.writeFaults;
      return Fail(d.writeError);
    }
    d.outWrites.push_back(copy);
    listener = d.outListener;
  }
  if (listener) listener(copy);
  if (written != nullptr) *written = count;
  SetError(plat::err::kSuccess);
  return true;
}

void DeviceFile::HandleClosed() {
  Completions done;
  {
    std::lock_guard<std::mutex> guard(device_->lock);
    Device& d = *device_;
    // Closing the handle cancels every read on it, of every thread.
    std::deque<PendingRead> keep;
    for (PendingRead& r : d.reads) {
      if (r.file == this) {
        CompleteReadLocked(d, r, plat::err::kOperationAborted, nullptr, 0, &done);
      } else {
        keep.push_back(std::move(r));
      }
    }
    d.reads.swap(keep);
    --d.openHandles;
    RecordOpenOrClose(&d, DeviceOpenRecord{DeviceEvent::Close, openId_, d.id, pipe_, path_, access_,
                                       0, 0, flags_, true, 0, CurrentThread().id, TickNow()});
  }
  FlushCompletions(done);
}

// Finds the device and pipe a path names (machine lock held): null for a path
// of no device; `pipe` is Any for an unknown pipe name.
std::shared_ptr<Device> ResolvePathLocked(const std::string& path, Pipe* pipe) {
  for (const auto& d : Devices().devices) {
    for (const std::string& p : d->paths) {
      if (p.empty() || !StartsWithNoCase(path, p)) continue;
      const std::string_view rest = std::string_view(path).substr(p.size());
      if (rest.empty()) {
        *pipe = Pipe::Control;
      } else if (rest[0] != '\\') {
        continue;  // another name that merely starts alike
      } else if (EqualNoCase(rest, "\\PIPE00")) {
        *pipe = Pipe::Out;
      } else if (EqualNoCase(rest, "\\PIPE01")) {
        *pipe = Pipe::In;
      } else {
        *pipe = Pipe::Any;
      }
      return d;
    }
  }
  *pipe = Pipe::Any;
  return nullptr;
}

// The reply to a control request, or false with the error (device's lock held).
bool ControlReplyLocked(const Device& d, uint32_t code, std::vector<uint8_t>* reply,
                        uint32_t* error) {
  const UsbDeviceSpec& s = d.spec;
  switch (code) {
    case kIoctlDeviceId:
      if (s.deviceIdReply) {
        *reply = *s.deviceIdReply;
      } else if (s.deviceId) {
        *reply = sim::DeviceIdReply(*s.deviceId);
      } else {
        *error = kErrorInvalidFunction;
        return false;
      }
      return true;
    case kIoctlDeviceDescriptor:
      *reply = s.deviceDescriptor;
      return true;
    case kIoctlStringDescriptor: {
      if (s.stringDescriptorReply) {
        *reply = *s.stringDescriptorReply;
        return true;
      }
      // The request names no index: the serial number's is meant. A device
      // without one stalls the request.
      const uint8_t index = s.deviceDescriptor.size() > 16 ? s.deviceDescriptor[16] : 0;
      auto it = s.stringDescriptors.find(index);
      if (index == 0 || it == s.stringDescriptors.end()) {
        *error = plat::err::kGenFailure;
        return false;
      }
      *reply = it->second;
      return true;
    }
    case kIoctlNumberedA:
    case kIoctlNumberedB:
      reply->clear();
      return true;
    default:
      *error = kErrorInvalidFunction;
      return false;
  }
}

}  // namespace

std::shared_ptr<Object> OpenDevicePath(const OpenRequest& request, uint32_t* error) {
  DeviceMachine& m = Devices();
  std::shared_ptr<Device> device;
  Pipe pipe = Pipe::Any;
  {
    std::shared_lock<std::shared_mutex> guard(MachineLock());
    device = ResolvePathLocked(request.path, &pipe);
  }
  if (device) RunUnplugTrigger(device, DeviceOp::Open);

  DeviceOpenRecord record{DeviceEvent::Open, 0, device ? device->id : kNoDevice, pipe,
                          request.path, request.access, request.shareMode, request.disposition,
                          request.flags, false, 0, CurrentThread().id, TickNow()};
  std::shared_ptr<Object> file;
  uint32_t failure = 0;
  std::unique_lock<std::mutex> deviceGuard;
  if (device) deviceGuard = std::unique_lock<std::mutex>(device->lock);
  if (!device || pipe == Pipe::Any || !device->present || device->removed) {
    failure = plat::err::kFileNotFound;
  } else if (!TakeOpenFaultLocked(*device, pipe, &failure)) {
    record.openId = m.nextOpenId++;
    record.opened = true;
    ++device->openHandles;
    file = std::make_shared<DeviceFile>(device, pipe, request.access, request.flags,
                                        device->generation, record.openId, request.path);
  }
  record.error = failure;
  RecordOpenOrClose(device.get(), record);
  *error = failure;
  return file;
}

namespace {

std::shared_ptr<DeviceFile> DeviceFileOf(plat::Handle handle, uint32_t* error) {
  std::shared_ptr<Object> object = LookupHandle(handle);
  if (!object) {
    *error = plat::err::kInvalidHandle;
    return nullptr;
  }
  if (object->kind() != Kind::Device) {
    *error = kErrorInvalidFunction;
    return nullptr;
  }
  return std::static_pointer_cast<DeviceFile>(object);
}

bool Control(plat::Handle handle, uint32_t code, const void* in, uint32_t inSize, void* out,
             uint32_t outSize, uint32_t* bytesReturned) {
  if (bytesReturned != nullptr) *bytesReturned = 0;
  uint32_t error = 0;
  std::shared_ptr<DeviceFile> file = DeviceFileOf(handle, &error);
  if (!file) return Fail(error);
  // Windows faults on a missing count when no overlapped record is given.
  if (bytesReturned == nullptr || (in == nullptr && inSize != 0) ||
      (out == nullptr && outSize != 0)) {
    return Fail(plat::err::kInvalidParameter);
  }
  if (file->pipe() != Pipe::Control) return Fail(kErrorInvalidFunction);
  RunUnplugTrigger(file->device(), DeviceOp::Control);

  Device& d = *file->device();
  std::lock_guard<std::mutex> guard(d.lock);
  const auto* input = static_cast<const uint8_t*>(in);
  ControlRecord record{code, std::vector<uint8_t>(input, input + inSize), outSize, false, 0,
                       CurrentThread().id};
  std::vector<uint8_t> reply;
  if (!d.Alive(file->generation())) {
    error = plat::err::kDeviceNotConnected;
  } else {
    auto fault = std::find_if(d.controlFaults.begin(), d.controlFaults.end(),
                              [&](const Device::ControlFault& f) { return f.code == code; });
    if (fault != d.controlFaults.end()) {
      error = fault->error;
      if (--fault->count <= 0) d.controlFaults.erase(fault);
    } else if (ControlReplyLocked(d, code, &reply, &error)) {
      record.ok = true;
    }
  }
  record.error = error;
  d.controls.push_back(std::move(record));
  if (error != 0) return Fail(error);
  // A reply longer than the buffer is cut to it.
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(reply.size(), outSize));
  if (n > 0) std::memcpy(out, reply.data(), n);
  *bytesReturned = n;
  SetError(plat::err::kSuccess);
  return true;
}

// Blocks until the record no longer shows the read pending (the device's lock
// held through `lock`). False when the thread is asked to end meanwhile.
bool WaitForRecordLocked(std::unique_lock<std::mutex>& lock, const plat::AsyncRead* read) {
  ThreadState& self = CurrentThread();
  return BlockUntil(lock, self, kNoDeadline, false, [&] {
           return ReadRecord(read).status != plat::err::kIoPending;
         }) == Block::Ready;
}

// Result: 1 started, 0 failed (error set), -1 the thread is to end.
int StartRead(plat::Handle handle, void* buffer, uint32_t size, plat::AsyncRead* read) {
  uint32_t error = 0;
  std::shared_ptr<DeviceFile> file = DeviceFileOf(handle, &error);
  if (!file) return Fail(error);
  if (read == nullptr || (buffer == nullptr && size != 0)) {
    return Fail(plat::err::kInvalidParameter);
  }
  if (file->pipe() != Pipe::In) return Fail(kErrorInvalidFunction);
  if ((file->access() & plat::kGenericRead) == 0) return Fail(plat::err::kAccessDenied);
  RunUnplugTrigger(file->device(), DeviceOp::Read);

  DeviceMachine& m = Devices();
  Completions done;
  bool reportPending = false;
  bool synchronous = false;
  Device& d = *file->device();
  {
    std::lock_guard<std::mutex> guard(d.lock);
    if (!d.Alive(file->generation())) return Fail(plat::err::kDeviceNotConnected);
    bool failAtCompletion = false;
    if (d.readFaults > 0) {
      --d.readFaults;
      if (d.readWhere == ReadFailure::AtCompletion) {
        failAtCompletion = true;
      } else if (d.readError == plat::err::kIoPending) {
        reportPending = true;  // started all the same
      } else {
        return Fail(d.readError);
      }
    }
    WriteRecord(read, RecordState{plat::err::kIoPending, 0});
    PendingRead pending{CurrentThreadShared(), file.get(), read, static_cast<uint8_t*>(buffer),
                        size, read->event};
    if (failAtCompletion) {
      CompleteReadLocked(d, pending, d.readError, nullptr, 0, &done);
    } else {
      d.reads.push_back(std::move(pending));
      DeliverLocked(d, &done);
    }
    synchronous = m.synchronousPlainReads && (file->flags() & kFileFlagOverlapped) == 0;
  }
  FlushCompletions(done);
  if (synchronous) {
    std::unique_lock<std::mutex> lock(d.lock);
    if (!WaitForRecordLocked(lock, read)) {
      auto& reads = d.reads;
      reads.erase(std::remove_if(reads.begin(), reads.end(),
                                 [&](const PendingRead& r) { return r.record == read; }),
                  reads.end());
      return -1;
    }
  }
  if (reportPending) return Fail(plat::err::kIoPending);
  SetError(plat::err::kSuccess);
  return 1;
}

// Result: 1 done, 0 failed (error set), -1 the thread is to end. Without a
// wait only the record is read, as Windows does; a wait is on the file.
int ReadResult(plat::Handle handle, const plat::AsyncRead* read, uint32_t* transferred,
               bool wait) {
  if (read == nullptr) return Fail(plat::err::kInvalidParameter);
  RecordState state = ReadRecord(read);
  if (state.status == plat::err::kIoPending) {
    if (!wait) return Fail(plat::err::kIoIncomplete);
    uint32_t error = 0;
    std::shared_ptr<DeviceFile> file = DeviceFileOf(handle, &error);
    if (!file) return Fail(error);
    std::unique_lock<std::mutex> lock(file->device()->lock);
    // Until the read is done, whatever its event does, running the thread's
    // completion routines meanwhile: as the Windows backend waits (its
    // GetOverlappedResult would wait for an event ReadFileEx never sets).
    ThreadState& self = CurrentThread();
    for (;;) {
      const Block b = BlockUntil(lock, self, kNoDeadline, true, [&] {
        return ReadRecord(read).status != plat::err::kIoPending;
      });
      if (b == Block::Ready) break;
      if (b == Block::Terminated) return -1;
      lock.unlock();
      RunPendingApcs();
      lock.lock();
    }
    state = ReadRecord(read);
    lock.unlock();
    RunPendingApcs();  // the read's own routine, queued with its result
  }
  if (transferred != nullptr) *transferred = state.count;
  if (state.status != plat::err::kSuccess) return Fail(state.status);
  return 1;
}

}  // namespace
}  // namespace sim::detail

namespace plat {

using namespace sim::detail;

bool DeviceControl(Handle device, uint32_t code, void* in, uint32_t inSize, void* out,
                   uint32_t outSize, uint32_t* bytesReturned) {
  Checkpoint();
  const bool ok = Control(device, code, in, inSize, out, outSize, bytesReturned);
  Checkpoint();
  return ok;
}

void PrepareAsyncRead(AsyncRead* read, Handle event) {
  std::memset(read->storage, 0, sizeof read->storage);
  read->event = event;
  read->routineDone = false;
}

bool StartAsyncRead(Handle file, void* buffer, uint32_t size, AsyncRead* read) {
  Checkpoint();
  const int result = StartRead(file, buffer, size, read);
  Checkpoint();
  return result == 1;
}

bool GetAsyncReadResult(Handle file, AsyncRead* read, uint32_t* transferred, bool wait) {
  Checkpoint();
  const int result = ReadResult(file, read, transferred, wait);
  Checkpoint();
  return result == 1;
}

bool CancelPendingIo(Handle file) {
  Checkpoint();
  std::shared_ptr<Object> object = LookupHandle(file);
  if (!object) {
    SetError(err::kInvalidHandle);
    return false;
  }
  if (object->kind() != sim::Kind::Device) return true;
  auto deviceFile = std::static_pointer_cast<DeviceFile>(object);
  Completions done;
  Device& d = *deviceFile->device();
  {
    std::lock_guard<std::mutex> guard(d.lock);
    const ThreadState* self = &CurrentThread();
    std::deque<PendingRead> keep;
    for (PendingRead& r : d.reads) {
      if (r.file != deviceFile.get() || r.thread.get() != self) {
        keep.push_back(std::move(r));
      } else if (!d.atCancel.empty()) {
        // The transfer ended just before the cancel reached it.
        std::vector<uint8_t> bytes = std::move(d.atCancel.front());
        d.atCancel.pop_front();
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(bytes.size(), r.size));
        CompleteReadLocked(d, r, err::kSuccess, bytes.data(), n, &done);
      } else {
        CompleteReadLocked(d, r, err::kOperationAborted, nullptr, 0, &done);
      }
    }
    d.reads.swap(keep);
  }
  FlushCompletions(done);
  return true;
}

}  // namespace plat

