// The bulk pipes of a simulated device as a test drives them: what the module
// wrote to \PIPE00, the bytes queued for \PIPE01, and two switches of how its
// reads behave (the event signalled at completion, synchronous plain reads).
#include "platform/sim/devices_internal.h"

namespace sim {

using namespace detail;

// Returns one vector per recorded write, so a test can check where each write began and ended;
// PipeOutBytes joins the same records. An id for which WithDevice runs no callback gives an empty
// list.
std::vector<std::vector<uint8_t>> PipeOutWrites(DeviceId id) {
  std::vector<std::vector<uint8_t>> writes;
  WithDevice(id, [&](Device& d) { writes = d.outWrites; });
  return writes;
}

std::vector<uint8_t> PipeOutBytes(DeviceId id) {
  std::vector<uint8_t> bytes;
  WithDevice(id, [&](Device& d) {
    for (const auto& w : d.outWrites) bytes.insert(bytes.end(), w.begin(), w.end());
  });
  return bytes;
}

void ClearPipeOut(DeviceId id) {
  WithDevice(id, [](Device& d) { d.outWrites.clear(); });
}

void SetPipeOutListener(DeviceId id, std::function<void(const std::vector<uint8_t>&)> listener) {
  WithDevice(id, [&](Device& d) { d.outListener = std::move(listener); });
}

// Wraps the bytes as one chunk with a gap of 0, so the due time depends on afterMs alone.
void QueueIn(DeviceId id, std::vector<uint8_t> bytes, uint32_t afterMs) {
  std::vector<std::vector<uint8_t>> chunks;
  chunks.push_back(std::move(bytes));
  QueueInChunks(id, std::move(chunks), afterMs, 0);
}

void QueueInChunks(DeviceId id, std::vector<std::vector<uint8_t>> chunks, uint32_t afterMs,
                   uint32_t gapMs) {
  // Completions are gathered under the device lock and flushed after the guard's block ends, so
  // FlushCompletions runs without this function holding that lock.
  Completions done;
  std::shared_ptr<Device> device = FindDevice(id);
  if (!device) return;
  std::vector<int64_t> wakeUps;
  {
    std::lock_guard<std::mutex> guard(device->lock);
    if (!device->present) return;
    const int64_t now = VirtualNowUs();
    for (size_t i = 0; i < chunks.size(); ++i) {
      // Milliseconds become microseconds, widened to 64 bits before multiplying. With afterMs 10
      // and gapMs 5, chunk 2 is due at now + 20000.
      const int64_t due = now + (static_cast<int64_t>(afterMs) + int64_t{gapMs} * i) * 1000;
      // Behind every chunk due no later, so equal times keep their order.
      auto at = std::upper_bound(device->in.begin(), device->in.end(), due,
                                 [](int64_t t, const Chunk& c) { return t < c.dueUs; });
      device->in.insert(at, Chunk{due, std::move(chunks[i])});
      // Chunks due at once are left to the DeliverLocked call below; later ones need a wake-up.
      if (due > now) wakeUps.push_back(due);
    }
    DeliverLocked(*device, &done);
  }
  FlushCompletions(done);
  for (int64_t due : wakeUps) {
    // Capturing the shared pointer keeps the device alive until the wake-up runs, which needs its
    // own list because done is gone by then.
    Schedule(due, [device] {
      Completions later;
      {
        std::lock_guard<std::mutex> guard(device->lock);
        DeliverLocked(*device, &later);
      }
      FlushCompletions(later);
    });
  }
}

void QueueInAtCancel(DeviceId id, std::vector<uint8_t> bytes) {
  WithDevice(id, [&](Device& d) {
    if (d.present) d.atCancel.push_back(std::move(bytes));
  });
}

size_t QueuedInBytes(DeviceId id) {
  size_t n = 0;
  WithDevice(id, [&](Device& d) {
    // Counts what is left of each chunk, due or not: 10 bytes with 4 taken add 6.
    for (const Chunk& c : d.in) n += c.bytes.size() - c.taken;
  });
  return n;
}

size_t PendingReadCount(DeviceId id) {
  size_t n = 0;
  WithDevice(id, [&](Device& d) { n = d.reads.size(); });
  return n;
}

void SetReadCompletionSignalsEvent(bool signal) { Devices().readSignalsEvent = signal; }

void SetSynchronousPlainReads(bool synchronous) { Devices().synchronousPlainReads = synchronous; }

}  // namespace sim
