// Virtual NPA printers: a responder behind a simulated printer's \PIPE00 and
// \PIPE01 that answers NPA requests the way a printer does, with every timing
// and framing a real one can show. For tests, the demo tool and benchmarks.
//
// Usage:
//
//   sim::DeviceId p = sim::PlugIn(sim::PrinterSpec(...));
//   sim::AttachNpaPrinter(p);                       // echoes the loop-back packet
//   sim::SetNpaRule(p, 0x10, sim::NpaAnswer({0x01, 0x02}));      // A5 00 04 00 10 01 02
//   sim::NpaReply slow;                             // the 0xE0/0x12 query: after
//   slow.data = {0x33};                             // 250 ms, in 3 packets with the
//   slow.latencyMs = 250;                           // continue bit, cut into
//   slow.packets = 3;                               // transfers of 3, 7 and 1 bytes,
//   slow.chunkSizes = {3, 7, 1};                    // 2 garbage bytes first
//   slow.garbage = {0x00, 0x11};
//   sim::SetNpaRule(p, 0xE0, 0x12, sim::NpaRule{{slow}});
//   sim::SetNpaRule(p, 0x00, sim::NpaBusyThenAck(3));  // print packets: busy 3 times
//   sim::NpaSendUnsolicitedEvery(p, 1000, 0xF1, sim::NpaReply{});
//   ... the module runs ...
//   sim::NpaPackets(p);        // every NPA packet the printer was sent, in order
//   sim::NpaRawBytes(p);       // every byte of raw (non-NPA) data
//   sim::DetachNpaPrinter(p);  // or sim::Reset()
//
// What the printer takes for a packet. Each write to \PIPE00 is looked at on
// its own: when it is one or more whole NPA packets one after another (start
// byte 0xA5, a big-endian length of at least 2 counting the bytes after it),
// they are requests; any other write is raw print data, taken as it is.
//
// Answers. A request is answered by the rule for its command byte and first
// data byte (the sub-command, as 0xE0 queries use it) when one is set, else by
// the rule for its command byte, else by the default rule (silent unless set).
// Without a rule of its own, the loop-back packet (A5 00 06 xx 03 04 20 20 20)
// is echoed with the flags of NpaPrinterConfig::loopBackFlags. The i-th request
// a rule answers gets the rule's i-th reply; the last reply repeats, so
// {busy, busy, ack} answers busy twice and then acknowledges every time.
// An answer is a packet A5, length, flags, command byte, [sub-command], data:
// the command byte is the request's unless the reply names another; when that
// command byte is 0xE0 the sub-command byte (the request's unless the reply
// names another) comes first in the data.
//
// Delivery. The answer becomes readable on \PIPE01 `latencyMs` virtual
// milliseconds after the write, as the device's chunks (sim::QueueInChunks):
// each packet one transfer, or the whole stream (garbage first, then the
// packets) cut into transfers of `chunkSizes` (cycled), `gapMs` apart. An
// answer still waiting for its latency is dropped when the printer is
// detached or unplugged (even if it is plugged in again before the answer is
// due); bytes already on \PIPE01 go with an unplug, as the device does.
//
// NPA mode. A printer configured with needsNpaMode ignores every packet but
// the START_NPA_MODE packet (kStartNpaModePacket) until it has received that
// one, and forgets it when it is unplugged and plugged in again.
//
// Writes. Every write the printer takes is recorded (NpaWrites) before it is
// answered. Raw data is taken at rawBytesPerSecond when that is set: such a
// write returns after size / rate of virtual time. NpaStallWrites makes the
// next writes (any kind) block for a while, or until NpaReleaseWrites; a write
// that fails is sim::FailWrites' business, and NpaFailWritesAfter arms that
// in the middle of a job. A thread that is ended by force while its write is
// stalled or paced leaves at once.
//
// Every function is thread-safe. The responder owns no thread and no handle:
// its delays run on the machine's device timer, on the simulated clock, so a
// 5 s busy pause costs milliseconds at a time scale. sim::Reset() detaches
// every printer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/sim/sim_devices.h"

namespace sim {

// ---------------------------------------------------------------- packets

// The printer's own view of the NPA framing.
constexpr uint8_t kNpaStartByte = 0xA5;
constexpr uint8_t kNpaContinueBit = 0x20;
constexpr uint8_t kNpaErrorBit = 0x80;
constexpr uint8_t kNpaBusyFlags = 0x92;  // busy: the print packet was rejected
constexpr uint8_t kNpaLoopBackCommand = 0x03;
constexpr uint8_t kNpaQueryCommand = 0xE0;  // queries matched by their sub-command too
constexpr uint8_t kNpaPrintAckCommand = 0x00;  // print packets are answered with this
// The packet that switches a printer into NPA mode (19 bytes).
extern const std::vector<uint8_t> kStartNpaModePacket;
// The loop-back packet a host sends to get an echo (9 bytes, flags 0x50).
extern const std::vector<uint8_t> kLoopBackPacket;

// A5, length (big-endian, counting flags, command byte and data), flags,
// command byte, data. Data longer than 65533 bytes is cut to fit.
std::vector<uint8_t> NpaPacket(uint8_t flags, uint8_t command, const std::vector<uint8_t>& data);

// ---------------------------------------------------------------- answers

struct NpaReply {
  bool silent = false;  // no answer at all
  uint8_t flags = 0x00;
  std::vector<uint8_t> data;          // after the command byte (0xE0: after the sub-command)
  bool echoData = false;              // the request's data instead of `data`
  std::optional<uint8_t> command;     // default: the request's command byte
  std::optional<uint8_t> subCommand;  // for command 0xE0; default: the request's
  // These bytes instead of packets (malformed answers); garbage and chunking
  // still apply.
  std::optional<std::vector<uint8_t>> raw;

  uint32_t latencyMs = 0;            // from the end of the write
  int packets = 1;                   // the data split over this many packets; all
                                     // but the last carry the continue bit
  std::vector<uint8_t> garbage;      // bytes before the first packet
  std::vector<size_t> chunkSizes;    // transfer sizes, cycled; 0 is an empty transfer
  uint32_t gapMs = 0;                // between transfers
};

struct NpaRule {
  std::vector<NpaReply> replies;  // i-th request: replies[i], the last repeats; none: silent
};

NpaRule NpaAnswer(std::vector<uint8_t> data, uint8_t flags = 0x00, uint32_t latencyMs = 0);
NpaRule NpaSilent();
// The answers to print packets: `times` with busyFlags, then acknowledgements
// (flags 0); command byte 0x00 and no data, whatever the print packet's.
NpaRule NpaBusyThenAck(int times, uint8_t busyFlags = kNpaBusyFlags);

// The transfers that answer `request` (an NPA packet; empty for an
// unsolicited packet, which then needs reply.command), framed and cut as the
// reply says, garbage included. None for a silent reply.
std::vector<std::vector<uint8_t>> NpaAnswerTransfers(const NpaReply& reply,
                                                     const std::vector<uint8_t>& request);

// ---------------------------------------------------------------- printers

struct NpaPrinterConfig {
  bool needsNpaMode = false;    // answers only after START_NPA_MODE
  bool echoLoopBack = true;     // echo the loop-back packet when no rule for 0x03 is set
  uint8_t loopBackFlags = 0x00;
  uint32_t rawBytesPerSecond = 0;  // raw data rate; 0: no limit
  bool keepRawBytes = true;        // false: raw writes are counted, their bytes not kept
};

// Attaches a fresh responder (no rules, empty records) to a plugged-in or
// unplugged device; replaces one attached before. False for an unknown device.
bool AttachNpaPrinter(DeviceId id, NpaPrinterConfig config = {});
// Detaches it: writes are no longer answered, answers waiting for their
// latency are dropped, stalled writes return, the unsolicited timer stops.
void DetachNpaPrinter(DeviceId id);
bool HasNpaPrinter(DeviceId id);
void SetNpaConfig(DeviceId id, NpaPrinterConfig config);

void SetNpaRule(DeviceId id, uint8_t command, NpaRule rule);
void SetNpaRule(DeviceId id, uint8_t command, uint8_t subCommand, NpaRule rule);
void SetNpaDefaultRule(DeviceId id, NpaRule rule);
void ClearNpaRules(DeviceId id);  // rules and their reply counters

// Whether the printer is in NPA mode now (always true without needsNpaMode).
bool NpaModeOn(DeviceId id);

// ---------------------------------------------------------------- unsolicited

// Sends the packet A5 .. flags command data now (after reply.latencyMs), as if
// the printer had something to say; command bytes 0xF0-0xFF are the
// unsolicited ones. False without a printer.
bool NpaSendUnsolicited(DeviceId id, uint8_t command, const NpaReply& reply);
// The same every `periodMs` (the first after one period) until stopped.
bool NpaSendUnsolicitedEvery(DeviceId id, uint32_t periodMs, uint8_t command,
                             const NpaReply& reply);
void NpaStopUnsolicited(DeviceId id);

// ---------------------------------------------------------------- writes

// The next `count` writes to \PIPE00 block for `ms` virtual milliseconds
// (plat::kInfinite: until NpaReleaseWrites) after they were taken.
void NpaStallWrites(DeviceId id, uint32_t ms, int count = 1);
// Lets every stalled write go and drops the stalls not yet used.
void NpaReleaseWrites(DeviceId id);
size_t NpaStalledWriteCount(DeviceId id);  // writes blocked now
// After `okCount` more writes, the next `failCount` writes fail with `error`.
void NpaFailWritesAfter(DeviceId id, int okCount, int failCount,
                        uint32_t error = plat::err::kGenFailure);

// ---------------------------------------------------------------- records

struct NpaWriteRecord {
  std::vector<uint8_t> bytes;  // empty for raw data when keepRawBytes is false
  size_t size = 0;
  bool raw = false;
  uint32_t tick = 0;  // plat::TickCount() when it was taken
};
std::vector<NpaWriteRecord> NpaWrites(DeviceId id);
// Every NPA packet taken, in order (a write of several packets gives several).
std::vector<std::vector<uint8_t>> NpaPackets(DeviceId id);
std::vector<uint8_t> NpaRawBytes(DeviceId id);
uint64_t NpaRawByteCount(DeviceId id);
// Packets taken with this command byte.
size_t NpaRequestCount(DeviceId id, uint8_t command);
// Answers and unsolicited packets handed to \PIPE01 so far, after their
// latency (answers dropped by a detach or an unplug do not count).
size_t NpaRepliesSent(DeviceId id);
void ClearNpaRecords(DeviceId id);

}  // namespace sim
