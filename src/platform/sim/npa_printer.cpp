// Virtual NPA printers: the responder behind a simulated printer's pipes, its
// rules, records, write stalls and timers (see sim_npa.h).
//
// Locks. Each printer's own state is guarded by its `lock`; the state that a
// blocked writer waits on (stalls, detach) by the kernel lock, so that a forced
// thread end and a change of the time scale wake it like any kernel wait. The
// printer lock is never held while the kernel lock is taken or a device
// function is called. The listener runs inside the module's write (a seam
// call): it holds a NoCheckpointScope, so no plat:: call in it ends the thread
// in the middle of our frames; the write ends the thread on its way out.
#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/sim/devices_internal.h"
#include "platform/sim/sim_npa.h"

namespace sim::detail {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kHeaderSize = 5;
constexpr uint8_t kStartNpaModeCommand = 0xA4;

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

bool IsLoopBack(const Bytes& packet) {
  return packet.size() == kLoopBackPacket.size() &&
         std::equal(packet.begin(), packet.begin() + 3, kLoopBackPacket.begin()) &&
         std::equal(packet.begin() + 4, packet.end(), kLoopBackPacket.begin() + 4);
}

// How often the device has been plugged in; 0 for a device that is gone.
uint32_t PlugGeneration(DeviceId id) {
  std::lock_guard<std::mutex> guard(KernelLock());
  std::shared_ptr<Device> d = FindDeviceLocked(id);
  return d ? d->generation : 0;
}

struct RuleState {
  NpaRule rule;
  size_t answered = 0;

  const NpaReply* Next() {
    if (rule.replies.empty()) return nullptr;
    const NpaReply* reply = &rule.replies[std::min(answered, rule.replies.size() - 1)];
    ++answered;
    return reply;
  }
};

// What writers wait on; kernel lock.
struct WriteGate {
  bool detached = false;
  int stallsLeft = 0;
  uint32_t stallMs = 0;
  uint64_t releases = 0;  // counts NpaReleaseWrites
  size_t stalled = 0;
};

// Answers to hand to \PIPE01 once the write is done.
struct Delivery {
  std::vector<Bytes> transfers;
  uint32_t latencyMs = 0;
  uint32_t gapMs = 0;
  // The device's plug generation when the request came: an answer does not
  // outlive an unplug. 0: sent whatever happened in between.
  uint32_t generation = 0;
};

// One virtual printer. Its state is guarded by `lock`, except `gate`.
struct NpaPrinter : std::enable_shared_from_this<NpaPrinter> {
  NpaPrinter(DeviceId device, NpaPrinterConfig configuration) : id(device), config(configuration) {}

  // The listener of \PIPE00: records the write and answers its packets.
  void Take(const Bytes& write);
  void Detach();
  void Deliver(Delivery& delivery);
  void DeliverAfter(Delivery delivery);
  void StartUnsolicitedTimer(uint32_t periodMs, uint8_t command, NpaReply reply);
  void StopUnsolicitedTimer();
  // Whether it is in NPA mode, given the device's plug generation now.
  bool NpaModeLocked(uint32_t generation);

  const DeviceId id;
  std::mutex lock;
  NpaPrinterConfig config;
  bool detached = false;
  std::map<uint16_t, RuleState> commandRules;     // by command byte
  std::map<uint16_t, RuleState> subCommandRules;  // by command << 8 | sub-command
  RuleState defaultRule;
  bool npaMode = false;
  uint32_t npaModeGeneration = 0;
  std::vector<NpaWriteRecord> writes;
  std::vector<Bytes> packets;
  Bytes raw;
  uint64_t rawCount = 0;
  std::array<size_t, 256> requestCounts{};
  size_t sent = 0;
  int failAfter = -1;  // writes still to take before the failures are armed
  int failCount = 0;
  uint32_t failError = 0;
  uint64_t unsolicitedToken = 0;  // the running timer's; 0: none
  uint64_t nextToken = 1;
  WriteGate gate;  // kernel lock

 private:
  const NpaReply* AnswerFor(const Bytes& packet, NpaReply* echo);
  void WaitAfterWrite(int64_t pacingUs);
  void ScheduleUnsolicited(uint64_t token, uint32_t periodMs, int64_t lastDueUs, uint8_t command,
                           NpaReply reply);
  void Unsolicited(uint64_t token, uint32_t periodMs, int64_t dueUs, uint8_t command,
                   NpaReply reply);
};

bool NpaPrinter::NpaModeLocked(uint32_t generation) {
  if (!config.needsNpaMode) return true;
  // A replug takes the mode away: the printer starts afresh.
  if (npaMode && npaModeGeneration != generation) npaMode = false;
  return npaMode;
}

// The reply for one packet, or null; `echo` holds a built-in echo reply.
const NpaReply* NpaPrinter::AnswerFor(const Bytes& packet, NpaReply* echo) {
  const uint8_t command = packet[4];
  if (packet.size() > kHeaderSize) {
    auto it = subCommandRules.find(static_cast<uint16_t>(command << 8 | packet[kHeaderSize]));
    if (it != subCommandRules.end()) return it->second.Next();
  }
  auto it = commandRules.find(command);
  if (it != commandRules.end()) return it->second.Next();
  if (command == kStartNpaModeCommand && packet == kStartNpaModePacket) return nullptr;
  if (config.echoLoopBack && IsLoopBack(packet)) {
    echo->echoData = true;
    echo->flags = config.loopBackFlags;
    return echo;
  }
  return defaultRule.Next();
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
  std::unique_lock<std::mutex> guard(KernelLock());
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
    std::lock_guard<std::mutex> guard(KernelLock());
    gate.detached = true;
  }
  NotifyKernel();
}

// ---------------------------------------------------------------- the printers

struct Printers {
  std::mutex lock;
  std::map<DeviceId, std::shared_ptr<NpaPrinter>> byDevice;
};

Printers& ThePrinters() {
  static Printers* printers = new Printers;  // never destroyed: timer jobs may outlive exit
  return *printers;
}

std::shared_ptr<NpaPrinter> Find(DeviceId id) {
  Printers& p = ThePrinters();
  std::lock_guard<std::mutex> guard(p.lock);
  auto it = p.byDevice.find(id);
  return it == p.byDevice.end() ? nullptr : it->second;
}

std::shared_ptr<NpaPrinter> Remove(DeviceId id) {
  Printers& p = ThePrinters();
  std::lock_guard<std::mutex> guard(p.lock);
  auto it = p.byDevice.find(id);
  if (it == p.byDevice.end()) return nullptr;
  std::shared_ptr<NpaPrinter> printer = std::move(it->second);
  p.byDevice.erase(it);
  return printer;
}

// Runs `f` on the printer's state under its lock; nothing without a printer.
template <typename F>
void WithPrinter(DeviceId id, F f) {
  if (std::shared_ptr<NpaPrinter> printer = Find(id)) {
    std::lock_guard<std::mutex> guard(printer->lock);
    f(*printer);
  }
}

template <typename F>
void WithGate(DeviceId id, F f) {
  if (std::shared_ptr<NpaPrinter> printer = Find(id)) {
    {
      std::lock_guard<std::mutex> guard(KernelLock());
      f(printer->gate);
    }
    NotifyKernel();
  }
}

void ResetPrinters() {
  std::map<DeviceId, std::shared_ptr<NpaPrinter>> all;
  {
    Printers& p = ThePrinters();
    std::lock_guard<std::mutex> guard(p.lock);
    all.swap(p.byDevice);
  }
  for (auto& [id, printer] : all) printer->Detach();
}

struct Registration {
  Registration() { RegisterResetHook(ResetPrinters); }
} g_registration;

}  // namespace
}  // namespace sim::detail

namespace sim {

using detail::NpaPrinter;
using detail::WithGate;
using detail::WithPrinter;

bool AttachNpaPrinter(DeviceId id, NpaPrinterConfig config) {
  if (!DeviceSpec(id)) return false;
  auto printer = std::make_shared<NpaPrinter>(id, config);
  std::shared_ptr<NpaPrinter> previous;
  {
    detail::Printers& p = detail::ThePrinters();
    std::lock_guard<std::mutex> guard(p.lock);
    previous = std::move(p.byDevice[id]);
    p.byDevice[id] = printer;
  }
  if (previous) previous->Detach();
  std::weak_ptr<NpaPrinter> weak = printer;
  SetPipeOutListener(id, [weak](const std::vector<uint8_t>& write) {
    if (auto p = weak.lock()) p->Take(write);
  });
  return true;
}

void DetachNpaPrinter(DeviceId id) {
  std::shared_ptr<NpaPrinter> printer = detail::Remove(id);
  if (!printer) return;
  SetPipeOutListener(id, nullptr);
  printer->Detach();
}

bool HasNpaPrinter(DeviceId id) { return detail::Find(id) != nullptr; }

void SetNpaConfig(DeviceId id, NpaPrinterConfig config) {
  WithPrinter(id, [&](NpaPrinter& p) { p.config = config; });
}

void SetNpaRule(DeviceId id, uint8_t command, NpaRule rule) {
  WithPrinter(id, [&](NpaPrinter& p) { p.commandRules[command] = {std::move(rule), 0}; });
}

void SetNpaRule(DeviceId id, uint8_t command, uint8_t subCommand, NpaRule rule) {
  WithPrinter(id, [&](NpaPrinter& p) {
    p.subCommandRules[static_cast<uint16_t>(command << 8 | subCommand)] = {std::move(rule), 0};
  });
}

void SetNpaDefaultRule(DeviceId id, NpaRule rule) {
  WithPrinter(id, [&](NpaPrinter& p) { p.defaultRule = {std::move(rule), 0}; });
}

void ClearNpaRules(DeviceId id) {
  WithPrinter(id, [](NpaPrinter& p) {
    p.commandRules.clear();
    p.subCommandRules.clear();
    p.defaultRule = {};
  });
}

bool NpaModeOn(DeviceId id) {
  const uint32_t generation = detail::PlugGeneration(id);
  bool on = false;
  WithPrinter(id, [&](NpaPrinter& p) { on = p.NpaModeLocked(generation); });
  return on;
}

bool NpaSendUnsolicited(DeviceId id, uint8_t command, const NpaReply& reply) {
  std::shared_ptr<NpaPrinter> printer = detail::Find(id);
  if (!printer) return false;
  NpaReply packet = reply;
  packet.command = command;
  printer->DeliverAfter({NpaAnswerTransfers(packet, {}), packet.latencyMs, packet.gapMs});
  return true;
}

bool NpaSendUnsolicitedEvery(DeviceId id, uint32_t periodMs, uint8_t command,
                             const NpaReply& reply) {
  std::shared_ptr<NpaPrinter> printer = detail::Find(id);
  if (!printer) return false;
  printer->StartUnsolicitedTimer(periodMs, command, reply);
  return true;
}

void NpaStopUnsolicited(DeviceId id) {
  if (std::shared_ptr<NpaPrinter> printer = detail::Find(id)) printer->StopUnsolicitedTimer();
}

void NpaStallWrites(DeviceId id, uint32_t ms, int count) {
  WithGate(id, [&](detail::WriteGate& g) {
    g.stallsLeft = count;
    g.stallMs = ms;
  });
}

void NpaReleaseWrites(DeviceId id) {
  WithGate(id, [](detail::WriteGate& g) {
    g.stallsLeft = 0;
    ++g.releases;
  });
}

size_t NpaStalledWriteCount(DeviceId id) {
  size_t n = 0;
  WithGate(id, [&](detail::WriteGate& g) { n = g.stalled; });
  return n;
}

void NpaFailWritesAfter(DeviceId id, int okCount, int failCount, uint32_t error) {
  if (okCount <= 0) {
    if (HasNpaPrinter(id)) FailWrites(id, failCount, error);
    return;
  }
  WithPrinter(id, [&](NpaPrinter& p) { p.failAfter = okCount - 1;
    p.failCount = failCount;
    p.failError = error;; });
}

std::vector<NpaWriteRecord> NpaWrites(DeviceId id) {
  std::vector<NpaWriteRecord> writes;
  WithPrinter(id, [&](NpaPrinter& p) { writes = p.writes; });
  return writes;
}

std::vector<std::vector<uint8_t>> NpaPackets(DeviceId id) {
  std::vector<std::vector<uint8_t>> packets;
  WithPrinter(id, [&](NpaPrinter& p) { packets = p.packets; });
  return packets;
}

std::vector<uint8_t> NpaRawBytes(DeviceId id) {
  std::vector<uint8_t> raw;
  WithPrinter(id, [&](NpaPrinter& p) { raw = p.raw; });
  return raw;
}

uint64_t NpaRawByteCount(DeviceId id) {
  uint64_t n = 0;
  WithPrinter(id, [&](NpaPrinter& p) { n = p.rawCount; });
  return n;
}

size_t NpaRequestCount(DeviceId id, uint8_t command) {
  size_t n = 0;
  WithPrinter(id, [&](NpaPrinter& p) { n = p.requestCounts[command]; });
  return n;
}

size_t NpaRepliesSent(DeviceId id) {
  size_t n = 0;
  WithPrinter(id, [&](NpaPrinter& p) { n = p.sent; });
  return n;
}

void ClearNpaRecords(DeviceId id) {
  WithPrinter(id, [](NpaPrinter& p) {
    p.writes.clear();
    p.packets.clear();
    p.raw.clear();
    p.rawCount = 0;
    p.requestCounts.fill(0);
    p.sent = 0;
  });
}

}  // namespace sim
