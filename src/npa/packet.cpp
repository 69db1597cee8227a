#include "npa/packet.h"

namespace qen {

// Switches the printer's interface into NPA mode; no answer is awaited.
// Length 0x0010, flags 0x80, command byte 0xA4.
const uint8_t START_NPA_MODE[kStartNpaModeLength] = {
    0xA5, 0x00, 0x10, 0x80,  //
    0xA4, 0x5B, 0xA4, 0x5B,  //
    0x10, 0xEF, 0xA4, 0x5B,  //
    0x11, 0xEE, 0x00, 0xFF,  //
    0x13, 0xEC, 0x2E,
};

// Makes the printer send something back, so that a pending read completes.
// Length 0x0006, flags 0x50, command byte 0x03, data 04 20 20 20.
const uint8_t LOOP_BACK_NPA_CMD[kLoopBackNpaCmdLength] = {
    0xA5, 0x00, 0x06, 0x50,  //
    0x03, 0x04, 0x20, 0x20, 0x20,
};

bool IsLoopBackEcho(const uint8_t* data, size_t length) {
  if (data == nullptr || length < kLoopBackNpaCmdLength) return false;
  for (size_t i = 0; i < kLoopBackNpaCmdLength; ++i) {
    if (i == kNpaFlagsOffset) continue;
    if (data[i] != LOOP_BACK_NPA_CMD[i]) return false;
  }
  return true;
}

bool IsUnsolicited(const uint8_t* data, size_t length) {
  if (data == nullptr || length <= kNpaCommandOffset) return false;
  return (data[kNpaCommandOffset] & kUnsolicitedMask) == kUnsolicitedMask;
}

ResponseKind ClassifyResponse(const uint8_t* data, size_t length, uint8_t expectedCmd,
                              uint8_t expectedSub) {
  if (IsLoopBackEcho(data, length)) return ResponseKind::LoopBackEcho;
  if (data == nullptr || length <= kNpaCommandOffset) return ResponseKind::Other;
  if (data[kNpaCommandOffset] != expectedCmd) return ResponseKind::Other;
  if (expectedCmd == kSubCommandMatchedCmd) {
    if (length <= kNpaSubCommandOffset || data[kNpaSubCommandOffset] != expectedSub) {
      return ResponseKind::Other;
    }
  }
  return ResponseKind::Match;
}

}  // namespace qen
