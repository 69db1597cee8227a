// NPA packets: the layout as the module reads and builds it, the flag bits it
// acts on, the two packets the module owns, and the tests it applies to a
// received response (loop-back echo, unsolicited, match to a request).
//
// Layout: 0xA5, a big-endian length counting the bytes after it (flags,
// command byte, data), the flags, the command byte, then the data, whose first
// byte is the sub-command byte. A whole packet is length + 3 bytes; the first
// five bytes are the header.
//
// Everything here is pure: no platform call, no state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qen {

constexpr uint8_t kNpaStartByte = 0xA5;
constexpr uint32_t kNpaHeaderSize = 5;
// Bytes before the ones the length field counts: start byte and the field.
constexpr uint32_t kNpaLengthFieldEnd = 3;

constexpr size_t kNpaLengthHighOffset = 1;
constexpr size_t kNpaLengthLowOffset = 2;
constexpr size_t kNpaFlagsOffset = 3;
constexpr size_t kNpaCommandOffset = 4;
constexpr size_t kNpaSubCommandOffset = 5;

// Flag bits.
constexpr uint8_t kContinueBit = 0x20;  // more packets of the same response follow
constexpr uint8_t kErrorBit = 0x80;     // the printer reports an error for the request
constexpr uint8_t kBusyMask = 0x92;     // print packet rejected by a busy printer

// A command byte whose four high bits are set marks an unsolicited packet.
constexpr uint8_t kUnsolicitedMask = 0xF0;
// The one command byte for which the sub-command byte is matched as well.
constexpr uint8_t kSubCommandMatchedCmd = 0xE0;

// The module's own packets, written whole.
constexpr uint32_t kStartNpaModeLength = 19;
constexpr uint32_t kLoopBackNpaCmdLength = 9;
extern const uint8_t START_NPA_MODE[kStartNpaModeLength];
extern const uint8_t LOOP_BACK_NPA_CMD[kLoopBackNpaCmdLength];

// The length field of a packet of at least three bytes, read byte by byte.
inline uint16_t PacketLengthField(const uint8_t* packet) {
  return static_cast<uint16_t>(packet[kNpaLengthHighOffset] * 256u + packet[kNpaLengthLowOffset]);
}

inline void SetPacketLengthField(uint8_t* packet, uint16_t length) {
  packet[kNpaLengthHighOffset] = static_cast<uint8_t>(length >> 8);
  packet[kNpaLengthLowOffset] = static_cast<uint8_t>(length & 0xFF);
}

// Bytes of a whole packet with this length field.
inline uint32_t WholePacketSize(uint16_t lengthField) {
  return static_cast<uint32_t>(lengthField) + kNpaLengthFieldEnd;
}

inline bool HasContinueBit(uint8_t flags) { return (flags & kContinueBit) != 0; }
inline bool HasErrorBit(uint8_t flags) { return (flags & kErrorBit) != 0; }
inline bool IsBusy(uint8_t flags) { return (flags & kBusyMask) != 0; }

// The printer's answer to LOOP_BACK_NPA_CMD: at least 9 bytes, bytes 0-2 and
// 4-8 those of the packet; the flags (byte 3) are the printer's and not compared.
bool IsLoopBackEcho(const uint8_t* data, size_t length);

// A packet the printer sent of its own accord (command byte 0xF0 to 0xFF).
// Shorter than a header it has no command byte and is not unsolicited.
bool IsUnsolicited(const uint8_t* data, size_t length);

enum class ResponseKind { LoopBackEcho, Match, Other };

// How a queued response relates to the request awaiting it. The echo test
// comes first, so an echo is discarded even when its command byte (0x03) is
// the expected one. A match needs the expected command byte and, only when
// that is 0xE0, the expected sub-command byte; a response too short to carry
// the bytes compared is Other.
ResponseKind ClassifyResponse(const uint8_t* data, size_t length, uint8_t expectedCmd,
                              uint8_t expectedSub);

}  // namespace qen
