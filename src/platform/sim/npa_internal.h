// Internal state of the virtual NPA printers, shared by the responder
// (npa_printer.cpp), its answer rules (npa_rules.cpp) and the set of printers
// with the tests' control of them (npa_control.cpp).
//
// Locks. Each printer's own state is guarded by its `lock`; the state that a
// blocked writer waits on (stalls, detach) by its `gateLock`, with which the
// writer blocks in BlockUntil, so that a forced thread end and a change of the
// time scale wake it like any kernel wait. The printer lock is never held
// while another lock of the machine is taken or a device function is called.
// The listener runs inside the module's write (a seam call): it holds a
// NoCheckpointScope, so no plat:: call in it ends the thread in the middle of
// our frames; the write ends the thread on its way out.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sim/devices_internal.h"
#include "platform/sim/sim_npa.h"

namespace sim::detail {

using Bytes = std::vector<uint8_t>;

constexpr size_t kHeaderSize = 5;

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

// What writers wait on; the printer's gateLock.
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

// One virtual printer. Its state is guarded by `lock`, except `gate`, which
// `gateLock` guards.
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
  std::mutex gateLock;
  WriteGate gate;  // gateLock

 private:
  const NpaReply* AnswerFor(const Bytes& packet, NpaReply* echo);
  void WaitAfterWrite(int64_t pacingUs);
  void ScheduleUnsolicited(uint64_t token, uint32_t periodMs, int64_t lastDueUs, uint8_t command,
                           NpaReply reply);
  void Unsolicited(uint64_t token, uint32_t periodMs, int64_t dueUs, uint8_t command,
                   NpaReply reply);
};

// How often the device has been plugged in; 0 for a device that is gone.
uint32_t PlugGeneration(DeviceId id);

// The printer attached to the device, or null (npa_control.cpp).
std::shared_ptr<NpaPrinter> FindPrinter(DeviceId id);

// Runs `f` on the printer's state under its lock; nothing without a printer.
template <typename F>
void WithPrinter(DeviceId id, F f) {
  if (std::shared_ptr<NpaPrinter> printer = FindPrinter(id)) {
    std::lock_guard<std::mutex> guard(printer->lock);
    f(*printer);
  }
}

}  // namespace sim::detail
