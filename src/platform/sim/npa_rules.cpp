// Which answer a virtual NPA printer gives a request: the rule for its command
// and sub-command, else for its command, else the default; the built-in echo
// of the loop-back packet; NPA mode, which a replug takes away; and the tests'
// setting of the rules.
#include "platform/sim/npa_internal.h"

namespace sim::detail {
namespace {

constexpr uint8_t kStartNpaModeCommand = 0xA4;

bool IsLoopBack(const Bytes& packet) {
  return packet.size() == kLoopBackPacket.size() &&
         std::equal(packet.begin(), packet.begin() + 3, kLoopBackPacket.begin()) &&
         std::equal(packet.begin() + 4, packet.end(), kLoopBackPacket.begin() + 4);
}

}  // namespace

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

}  // namespace sim::detail

namespace sim {

using detail::NpaPrinter;
using detail::WithPrinter;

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

}  // namespace sim
