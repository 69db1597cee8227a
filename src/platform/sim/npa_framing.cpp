// How a virtual NPA printer frames its answers: packets with the continue bit,
// garbage in front, and the cut into bulk transfers (see sim_npa.h).
#include <algorithm>

#include "platform/sim/sim_npa.h"

namespace sim {
namespace {

constexpr size_t kHeaderSize = 5;
constexpr size_t kMaxPacketData = 0xFFFF - 2;  // the length field counts flags and command too

using Bytes = std::vector<uint8_t>;

// The body of the answer: everything after the command byte.
Bytes AnswerBody(const NpaReply& reply, const Bytes& request, uint8_t command) {
  if (reply.echoData) {
    return request.size() > kHeaderSize ? Bytes(request.begin() + kHeaderSize, request.end())
                                        : Bytes{};
  }
  Bytes body;
  if (command == kNpaQueryCommand) {
    const uint8_t requested = request.size() > kHeaderSize ? request[kHeaderSize] : 0;
    body.push_back(reply.subCommand.value_or(requested));
  }
  body.insert(body.end(), reply.data.begin(), reply.data.end());
  return body;
}

// The body split over the packets: `packets` pieces as even as possible, more
// when a piece would not fit one packet.
std::vector<Bytes> SplitBody(const Bytes& body, int packets) {
  size_t count = static_cast<size_t>(std::max(packets, 1));
  count = std::max(count, (body.size() + kMaxPacketData - 1) / kMaxPacketData);
  std::vector<Bytes> pieces;
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t size = body.size() / count + (i < body.size() % count ? 1 : 0);
    pieces.emplace_back(body.begin() + at, body.begin() + at + size);
    at += size;
  }
  return pieces;
}

bool HasPositiveSize(const std::vector<size_t>& sizes) {
  return std::any_of(sizes.begin(), sizes.end(), [](size_t s) { return s > 0; });
}

}  // namespace

const std::vector<uint8_t> kStartNpaModePacket = {0xA5, 0x00, 0x10, 0x80, 0xA4, 0x5B, 0xA4,
                                                  0x5B, 0x10, 0xEF, 0xA4, 0x5B, 0x11, 0xEE,
                                                  0x00, 0xFF, 0x13, 0xEC, 0x2E};
const std::vector<uint8_t> kLoopBackPacket = {0xA5, 0x00, 0x06, 0x50, 0x03,
                                              0x04, 0x20, 0x20, 0x20};

std::vector<uint8_t> NpaPacket(uint8_t flags, uint8_t command, const std::vector<uint8_t>& data) {
  const size_t size = std::min(data.size(), kMaxPacketData);
  const size_t length = size + 2;
  Bytes packet{kNpaStartByte, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
               flags, command};
  packet.insert(packet.end(), data.begin(), data.begin() + size);
  return packet;
}

NpaRule NpaAnswer(std::vector<uint8_t> data, uint8_t flags, uint32_t latencyMs) {
  NpaReply reply;
  reply.data = std::move(data);
  reply.flags = flags;
  reply.latencyMs = latencyMs;
  return NpaRule{{reply}};
}

NpaRule NpaSilent() {
  NpaReply reply;
  reply.silent = true;
  return NpaRule{{reply}};
}

NpaRule NpaBusyThenAck(int times, uint8_t busyFlags) {
  NpaRule rule;
  NpaReply ack;
  ack.command = kNpaPrintAckCommand;
  NpaReply busy = ack;
  busy.flags = busyFlags;
  for (int i = 0; i < times; ++i) rule.replies.push_back(busy);
  rule.replies.push_back(ack);
  return rule;
}

std::vector<std::vector<uint8_t>> NpaAnswerTransfers(const NpaReply& reply,
                                                     const std::vector<uint8_t>& request) {
  if (reply.silent) return {};
  // The stream as the printer sends it, with the ends of its packets.
  Bytes stream = reply.garbage;
  std::vector<size_t> packetEnds;
  if (reply.raw) {
    stream.insert(stream.end(), reply.raw->begin(), reply.raw->end());
    packetEnds.push_back(stream.size());
  } else {
    const uint8_t requested = request.size() >= kHeaderSize ? request[4] : 0;
    const uint8_t command = reply.command.value_or(requested);
    const std::vector<Bytes> pieces = SplitBody(AnswerBody(reply, request, command), reply.packets);
    for (size_t i = 0; i < pieces.size(); ++i) {
      const bool last = i + 1 == pieces.size();
      const uint8_t flags = last ? reply.flags : static_cast<uint8_t>(reply.flags | kNpaContinueBit);
      const Bytes packet = NpaPacket(flags, command, pieces[i]);
      stream.insert(stream.end(), packet.begin(), packet.end());
      packetEnds.push_back(stream.size());
    }
  }

  std::vector<Bytes> transfers;
  if (!HasPositiveSize(reply.chunkSizes)) {
    // One transfer per packet; the garbage travels with the first.
    size_t at = 0;
    for (size_t end : packetEnds) {
      transfers.emplace_back(stream.begin() + at, stream.begin() + end);
      at = end;
    }
    return transfers;
  }
  size_t at = 0;
  for (size_t i = 0; at < stream.size(); ++i) {
    const size_t size = std::min(reply.chunkSizes[i % reply.chunkSizes.size()], stream.size() - at);
    transfers.emplace_back(stream.begin() + at, stream.begin() + at + size);
    at += size;
  }
  return transfers;
}

}  // namespace sim
