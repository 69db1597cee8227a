// A virtual NPA printer's responder: how it takes a write to \PIPE00 (packets
// or raw data, records, stalls and failures), hands its answers to \PIPE01
// after their latency, sends unsolicited packets on a timer, and is detached.
#include "platform/clock.h"
#include "platform/sim/npa_internal.h"

namespace sim::detail {
namespace {

// The whole packets of a write, or nothing when the write is not made of them.
std::vector<Bytes> SplitIntoPackets(const Bytes& write) {
  std::vector<Bytes> packets;
  size_t at = 0;
  while (at < write.size()) {
    if (write.size() - at < kHeaderSize || write[at] != kNpaStartByte) return {};
    const size_t length = write[at + 1] * 256u + write[at + 2];
    if (length < 2 || write.size() - at < length + 3) return {};
    packets.emplace_back(write.begin() + at, write.begin() + at + length + 3);
    at += length + 3;
  }
  return packets;
}

}  // namespace

// How often the device has been plugged in; 0 for a device that is gone.
uint32_t PlugGeneration(DeviceId id) {
  std::shared_lock<std::shared_mutex> guard(MachineLock());
  std::shared_ptr<Device> d = FindDeviceLocked(id);
  return d ? d->generation : 0;
}

void NpaPrinter::Take(const Bytes& write) {
  NoCheckpointScope holdOn;
  const uint32_t generation = PlugGeneration(id);
  const uint32_t tick = plat::TickCount();
  std::vector<Delivery> deliveries;
  int64_t pacingUs = 0;
  bool armFailures = false;
  int failuresToArm = 0;
  uint32_t errorToArm = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (detached) return;
    const std::vector<Bytes> taken = SplitIntoPackets(write);
    NpaWriteRecord record;
    record.size = write.size();
    record.raw = taken.empty();
    record.tick = tick;
    if (!record.raw || config.keepRawBytes) record.bytes = write;
    writes.push_back(std::move(record));
    if (taken.empty()) {
      rawCount += write.size();
      if (config.keepRawBytes) raw.insert(raw.end(), write.begin(), write.end());
      if (config.rawBytesPerSecond > 0) {
        pacingUs = static_cast<int64_t>(uint64_t{write.size()} * 1000000 / config.rawBytesPerSecond);
      }
    }
    for (const Bytes& packet : taken) {
      ++requestCounts[packet[4]];
      packets.push_back(packet);
      if (config.needsNpaMode && packet == kStartNpaModePacket) {
        npaMode = true;
        npaModeGeneration = generation;
      }
      if (!NpaModeLocked(generation)) continue;
      NpaReply echo;
      const NpaReply* reply = AnswerFor(packet, &echo);
      if (reply == nullptr || reply->silent) continue;
      deliveries.push_back(
          {NpaAnswerTransfers(*reply, packet), reply->latencyMs, reply->gapMs, generation});
    }
    if (failAfter >= 0 && failAfter-- == 0) {
      armFailures = true;
      failuresToArm = failCount;
      errorToArm = failError;
    }
  }
  if (armFailures) sim::FailWrites(id, failuresToArm, errorToArm);
  WaitAfterWrite(pacingUs);
  for (Delivery& d : deliveries) DeliverAfter(std::move(d));
}

// Paces raw data and holds stalled writes; returns early when the printer is
// detached or the thread is asked to end.
void NpaPrinter::WaitAfterWrite(int64_t pacingUs) {
  ThreadState& self = CurrentThread();
  std::unique_lock<std::mutex> guard(gateLock);
  if (pacingUs > 0 && !gate.detached) {
    BlockUntil(guard, self, VirtualNowUs() + pacingUs, false,
               [this] { return gate.detached; });
  }
  if (gate.stallsLeft <= 0 || gate.detached) return;
  --gate.stallsLeft;
  const uint64_t releases = gate.releases;
  const int64_t deadline =
      gate.stallMs == plat::kInfinite ? kNoDeadline : VirtualNowUs() + int64_t{gate.stallMs} * 1000;
  ++gate.stalled;
  BlockUntil(guard, self, deadline, false,
             [this, releases] { return gate.detached || gate.releases != releases; });
  --gate.stalled;
}

void NpaPrinter::Deliver(Delivery& delivery) {
  if (delivery.generation != 0 && PlugGeneration(id) != delivery.generation) return;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (detached) return;
    ++sent;
  }
  sim::QueueInChunks(id, std::move(delivery.transfers), 0, delivery.gapMs);
}

void NpaPrinter::DeliverAfter(Delivery delivery) {
  if (delivery.latencyMs == 0) {
    Deliver(delivery);
    return;
  }
  std::weak_ptr<NpaPrinter> weak = weak_from_this();
  auto held = std::make_shared<Delivery>(std::move(delivery));
  Schedule(VirtualNowUs() + int64_t{held->latencyMs} * 1000, [weak, held] {
    if (auto printer = weak.lock()) printer->Deliver(*held);
  });
}

void NpaPrinter::StartUnsolicitedTimer(uint32_t periodMs, uint8_t command, NpaReply reply) {
  uint64_t token;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (detached) return;
    token = unsolicitedToken = nextToken++;
  }
  ScheduleUnsolicited(token, std::max<uint32_t>(periodMs, 1), VirtualNowUs(), command,
                      std::move(reply));
}

// The timer's next packet, a period after the last one was due, so that the
// timer does not drift.
void NpaPrinter::ScheduleUnsolicited(uint64_t token, uint32_t periodMs, int64_t lastDueUs,
                                     uint8_t command, NpaReply reply) {
  const int64_t due = lastDueUs + int64_t{periodMs} * 1000;
  std::weak_ptr<NpaPrinter> weak = weak_from_this();
  Schedule(due, [weak, token, periodMs, due, command, reply] {
    if (auto printer = weak.lock()) printer->Unsolicited(token, periodMs, due, command, reply);
  });
}

void NpaPrinter::Unsolicited(uint64_t token, uint32_t periodMs, int64_t dueUs, uint8_t command,
                             NpaReply reply) {
  {
    std::lock_guard<std::mutex> guard(lock);
    if (detached || unsolicitedToken != token) return;
  }
  NpaReply packet = reply;
  packet.command = command;
  DeliverAfter({NpaAnswerTransfers(packet, {}), packet.latencyMs, packet.gapMs});
  ScheduleUnsolicited(token, periodMs, dueUs, command, std::move(reply));
}

void NpaPrinter::StopUnsolicitedTimer() {
  std::lock_guard<std::mutex> guard(lock);
  unsolicitedToken = 0;
}

void NpaPrinter::Detach() {
  {
    std::lock_guard<std::mutex> guard(lock);
    detached = true;
    unsolicitedToken = 0;
  }
  {
    std::lock_guard<std::mutex> guard(gateLock);
    gate.detached = true;
  }
  NotifyWaitsOn(gateLock);
}

}  // namespace sim::detail

