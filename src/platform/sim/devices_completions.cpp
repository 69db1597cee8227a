// How a read of \PIPE01 completes, as Windows completes a ReadFileEx: the
// bytes and the record's final status and count written into the module's
// memory, the completion routine queued to the reading thread, and the event
// signalled only where a test asks for it (see devices_internal.h).
#include <algorithm>
#include <cstring>

#include "platform/kernel.h"
#include "platform/sim/devices_internal.h"

namespace sim::detail {

// The status and the count are the record's first two words, read and
// written as atomic words: the module reads the status while the device may
// be writing it, as with the system's record.
RecordState ReadRecord(const plat::AsyncRead* record) {
  const auto* words = reinterpret_cast<const uint32_t*>(record->storage);
  RecordState state;
  state.status = __atomic_load_n(&words[0], __ATOMIC_ACQUIRE);
  state.count = __atomic_load_n(&words[1], __ATOMIC_RELAXED);
  return state;
}

void WriteRecord(plat::AsyncRead* record, RecordState state) {
  auto* words = reinterpret_cast<uint32_t*>(record->storage);
  __atomic_store_n(&words[1], state.count, __ATOMIC_RELAXED);
  __atomic_store_n(&words[0], state.status, __ATOMIC_RELEASE);
}
static_assert(sizeof(RecordState) <= sizeof(plat::AsyncRead::storage), "record too small");

namespace {
// The platform's completion routine, as the Windows backend's: it marks the
// read done and nothing else.
void ReadRoutine(uint32_t /*error*/, uint32_t /*count*/, plat::AsyncRead* record) {
  record->routineDone = true;
}

// Queues the read's completion routine to the reading thread together with
// the result (the thread's lock held), so that a thread that sees the result also
// finds the routine queued; it makes the thread's next alertable wait return
// WAIT_IO_COMPLETION. When it runs, the system's wrapper reads the record's
// status and count and hands them to the routine, as Windows does: nothing
// keeps the record alive, so a record freed before then is read and written
// after it was freed.
void QueueRoutineLocked(ThreadState& thread, plat::AsyncRead* record) {
  QueueApcLocked(thread, [record] {
    const RecordState state = ReadRecord(record);
    ReadRoutine(state.status, state.count, record);
  });
}
}  // namespace

bool CompleteReadLocked(Device& device, const PendingRead& read, uint32_t status,
                        const uint8_t* data, uint32_t count, Completions* done) {
  ThreadState& thread = *read.thread;
  Completion c;
  c.device = device.shared_from_this();
  c.thread = read.thread;
  {
    std::lock_guard<std::mutex> guard(thread.lock);
    if (!thread.AliveLocked()) return false;
    if (Devices().readSignalsEvent && read.event != nullptr) {
      c.publishLater = true;
      c.event = read.event;
      c.record = read.record;
      c.buffer = read.buffer;
      c.status = status;
      if (count > 0) c.bytes.assign(data, data + count);
    } else {
      if (count > 0) std::memcpy(read.buffer, data, count);
      WriteRecord(read.record, RecordState{status, count});
      QueueRoutineLocked(thread, read.record);
    }
  }
  done->push_back(std::move(c));
  return true;
}

void DeliverLocked(Device& device, Completions* done) {
  const int64_t now = VirtualNowUs();
  while (!device.reads.empty() && !device.in.empty() && device.in.front().dueUs <= now) {
    PendingRead read = std::move(device.reads.front());
    device.reads.pop_front();
    Chunk& chunk = device.in.front();
    const size_t left = chunk.bytes.size() - chunk.taken;
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(left, read.size));
    // A read whose thread is gone leaves the bytes for the next read.
    if (!CompleteReadLocked(device, read, plat::err::kSuccess, chunk.bytes.data() + chunk.taken,
                            n, done)) {
      continue;
    }
    chunk.taken += n;
    if (chunk.taken >= chunk.bytes.size()) device.in.pop_front();
  }
}

void FailAllReadsLocked(Device& device, uint32_t status, Completions* done) {
  for (const PendingRead& r : device.reads) {
    CompleteReadLocked(device, r, status, nullptr, 0, done);
  }
  device.reads.clear();
}

void FlushCompletions(Completions& done) {
  for (Completion& c : done) {
    if (c.publishLater) {
      {
        NoCheckpointScope holdOn;  // this frame still owns the list
        plat::SignalEvent(c.event);
      }
      std::lock_guard<std::mutex> guard(c.device->lock);
      std::lock_guard<std::mutex> threadGuard(c.thread->lock);
      if (c.thread->AliveLocked()) {
        if (!c.bytes.empty()) std::memcpy(c.buffer, c.bytes.data(), c.bytes.size());
        WriteRecord(c.record, RecordState{c.status, static_cast<uint32_t>(c.bytes.size())});
        QueueRoutineLocked(*c.thread, c.record);
      }
    }
    // A wait for the record re-checks it.
    NotifyWaitsOn(c.device->lock);
  }
  done.clear();
}

}  // namespace sim::detail
