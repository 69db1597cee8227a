// A pass: StartPass; then each iteration ChooseBytes and ClassifyCurrPkt, which
// hands the bytes to one step (ContinueTruncatedPacket to SkipToStartByte, below)
// whose Next ends the pass or starts the next iteration; then EndPass.
#include "channel/reassembly.h"

#include <algorithm>
#include <cstring>

#include "frame/log.h"
#include "npa/packet.h"

namespace qen {
namespace {

// Data dump of the log: level 0x10, never cut short.
inline void Dump(const char* label, const uint8_t* data, uint32_t length) {
  if (log::On()) log::DumpData(label, data, length, false);
}

inline void Line(const char* text) {
  if (log::On()) log::LogMessage(log::kTrace, text, nullptr);
}

inline void LineAndDump(const char* text, const char* label, const uint8_t* data,
                        uint32_t length) {
  if (!log::On()) return;
  log::LogMessage(log::kTrace, text, nullptr);
  log::DumpData(label, data, length, false);
}

}  // namespace

ResponseReassembler::ResponseReassembler(uint32_t size)
    : readPktSize(std::clamp<uint32_t>(size, 1, kMaxReadPktSize)),
      responseBuf(kResponseBufSize, 0),
      secondResBuf(kSecondResBufSize, 0),
      packetBuf(readPktSize, 0),
      joinedBuf(readPktSize + kMaxFragment, 0) {}

AssembledResponse ResponseReassembler::ReadResponse(PacketSource& source) {
  StartPass();

  for (;;) {
    // Choose the bytes to process: kept bytes, held bytes, or a read.
    QEN_LOG_STAMPED("%s.%u ReadResponse(): *secondResBufCurrentLen: %d \n",
                    static_cast<int>(secondResBufCurrentLen));
    Next next = Next::LoopTest;
    const Chosen chosen = ChooseBytes(source);
    if (chosen == Chosen::PipeClosed) {
      offset = 0;
      break;
    }
    // Hand them to the step that fits them.
    if (chosen == Chosen::Bytes) next = ClassifyCurrPkt();
    if (next == Next::Complete) break;

    // A step that took or skipped bytes logs the end of the iteration.
    if (next == Next::EndOfIteration) {
      QEN_LOG_STAMPED(
          "%s.%u ReadResponse(): at the end of iteration, before checking for while condition, "
          "resBuf offset is:%d  \n",
          static_cast<int>(offset));
    }
    // Go on while the response is unfinished or bytes still wait.
    if (!(continueBit || followOnPkt || truncatedPkt || prevCurrPktLen > 0)) break;
  }

  return EndPass();
}

void ResponseReassembler::StartPass() {
  // responseBuf is zero beyond the last response (EndPass), and a pass reads
  // no byte of it that it has not written: as good as zeroing it all here.
  offset = 0;
  ptrCurrPkt = packetBuf.data();
  currPktLen = 0;
  continueBit = false;
  followOnPkt = false;
  truncatedPkt = false;
  truncRemaining = 0;
  prevCurrPktLen = 0;
  tooLong = false;
}

// ChooseBytes, ClassifyCurrPkt, ContinueTruncatedPacket and AppendBytes are
// inline: they run for every read of a long response.
inline ResponseReassembler::Chosen ResponseReassembler::ChooseBytes(PacketSource& source) {
  // The start of this response, kept from the previous pass.
  if (secondResBufCurrentLen > 0) {
    // Always fewer than readPktSize bytes (see StoreSecondResponse).
    const uint32_t n = std::min<uint32_t>(secondResBufCurrentLen, readPktSize);
    std::memcpy(packetBuf.data(), secondResBuf.data(), n);
    packetBufUsed = std::max(packetBufUsed, n);
    ptrCurrPkt = packetBuf.data();
    currPktLen = n;
    QEN_LOG(
        "ReadResponse(): copied secondResBuf into ptrCurrPkt, (len:%d) and going to re-init "
        "secondresbuf \n",
        static_cast<int>(n));
    std::memset(secondResBuf.data(), 0, secondResBufCurrentLen);
    secondResBufCurrentLen = 0;
    return Chosen::Bytes;
  }

  // Bytes of the last read still wait.
  if (followOnPkt && prevCurrPktLen == 0) return Chosen::Bytes;

  // Read into a zeroed packet buffer. The reader writes only the bytes it
  // delivers, so zeroing what lies beyond them afterwards leaves the buffer as
  // zeroing it first would, and a full read needs no zeroing at all.
  Line("ReadResponse(): !followOnPkt || (prevCurrPktLen > 0), going to call ReadPkt() \n");
  const PacketRead got = source.ReadPkt(packetBuf.data(), readPktSize);
  const uint32_t n = got.pipeClosed ? 0 : std::min(got.length, readPktSize);
  if (packetBufUsed > n) std::memset(packetBuf.data() + n, 0, packetBufUsed - n);
  packetBufUsed = n;
  if (got.pipeClosed) return Chosen::PipeClosed;
  if (n == 0) {
    QEN_LOG_STAMPED("%s.%u ReadResponse(): ReadPkt() did not read any thing \n");
    return Chosen::NothingRead;
  }
  QEN_LOG_STAMPED("%s.%u ReadResponse(): ReadPkt() returned with data as below \n");
  Dump("READ_FROM_DEVICE : ", packetBuf.data(), n);
  ptrCurrPkt = packetBuf.data();
  currPktLen = n;
  return Chosen::Bytes;
}

// The first step that fits applies. While a short fragment waits, the next
// bytes are the rest of its header whatever they begin with: the pipe's bytes
// are one stream, so a new packet is held or taken only when no fragment
// waits, and JoinFragment joins the fragment with anything.
inline ResponseReassembler::Next ResponseReassembler::ClassifyCurrPkt() {
  if (currPktLen == 0) {
    followOnPkt = false;
    return Next::LoopTest;
  }
  const uint8_t* P = ptrCurrPkt;
  const uint32_t n = currPktLen;
  const bool packetStart = P[0] == kNpaStartByte && prevCurrPktLen == 0;

  if (truncatedPkt) return ContinueTruncatedPacket();
  if (packetStart && n < kNpaHeaderSize) return HoldShortFragment();
  const uint32_t L = packetStart ? PacketLengthField(P) : 0;
  // A length field of 0 or 1 does not even cover the flags and the command
  // byte: not a packet.
  if (packetStart && L < 2) return SkipToStartByte(true);
  if (packetStart && n == L + 3) return TakeWholePacket(L);
  if (packetStart && n < L + 3) return TakePacketCutByRead(L);
  if (packetStart) return TakePacketFollowedByMore(L);
  if (prevCurrPktLen > 0) return JoinFragment();
  return SkipToStartByte(false);
}

// The bytes continue a truncated packet, whatever they begin with.
inline ResponseReassembler::Next ResponseReassembler::ContinueTruncatedPacket() {
  const uint32_t n = currPktLen;

  if (n == truncRemaining) {  // they end the packet exactly
    AppendBytes(ptrCurrPkt, n);
    truncatedPkt = false;
    followOnPkt = false;
    LogWithResponse(
        "ReadResponse(Not A5, but prev truncatedPkt got completed, set trucPkt and followOnPkt to "
        "FALSE):");
    return Next::EndOfIteration;
  }

  if (n < truncRemaining) {  // the packet is still not complete
    AppendBytes(ptrCurrPkt, n);
    truncRemaining -= n;
    followOnPkt = false;
    LogWithResponse(
        "ReadResponse(Not A5, but prev truncatedPkt DID NOT get completed, set followOnPkt to "
        "FALSE):");
    return Next::EndOfIteration;
  }

  // The packet completes and more bytes follow it.
  AppendBytes(ptrCurrPkt, truncRemaining);
  truncatedPkt = false;
  LogWithResponse(
      "ReadResponse(Not A5, but prev truncatedPkt got completed, set trucPkt  to FALSE):");
  ptrCurrPkt += truncRemaining;
  currPktLen -= truncRemaining;
  // The flags byte holds the truncated packet's continue bit at this point.
  if (HasContinueBit(responseBuf[kNpaFlagsOffset])) {
    // A remainder that begins with a 0 byte is dropped; the next iteration reads.
    if (ptrCurrPkt[0] != 0) followOnPkt = true;
    LogWithResponse(
        "ReadResponse(Not A5, but prev truncatedPkt got completed but there is  - followOnPkt "
        "is:):");
    return Next::EndOfIteration;
  }
  StoreSecondResponse(ptrCurrPkt, currPktLen);
  return Next::Complete;
}

// Fewer bytes than a header: keep them until the rest arrives.
ResponseReassembler::Next ResponseReassembler::HoldShortFragment() {
  std::memcpy(prevCurrPkt, ptrCurrPkt, currPktLen);  // currPktLen < 5
  prevCurrPktLen = currPktLen;
  QEN_LOG("ReadResponse(): copied ptrCurrPkt into prevCurrPkt (len:%d) and continueing \n",
          static_cast<int>(currPktLen));
  return Next::LoopTest;
}

// The bytes are exactly one complete packet.
ResponseReassembler::Next ResponseReassembler::TakeWholePacket(uint32_t L) {
  const uint8_t* P = ptrCurrPkt;
  const bool first = offset == 0;
  AppendPacket(P, currPktLen, L);

  if (HasContinueBit(P[kNpaFlagsOffset])) {  // more packets of the response follow
    LogWithResponse(first ? "ReadResponse(continueBit set, offset=0):"
                          : "ReadResponse(continueBit set, offset != 0):");
    continueBit = true;
    followOnPkt = false;
    currPktLen = 0;
    return Next::EndOfIteration;
  }

  // The last packet: the response is complete.
  if (!first) SetResponseFlags(P[kNpaFlagsOffset]);
  LogWithResponse(first ? "ReadResponse(continueBit NOT set, offset=0):"
                        : "ReadResponse(continueBit NOT set, offset != 0):");
  return Next::Complete;
}

// A packet cut short by the end of its read; the next bytes continue it.
ResponseReassembler::Next ResponseReassembler::TakePacketCutByRead(uint32_t L) {
  const uint8_t* P = ptrCurrPkt;
  const bool first = offset == 0;
  truncatedPkt = true;
  truncRemaining = L + 3 - currPktLen;
  followOnPkt = false;
  AppendPacket(P, currPktLen, L);

  if (HasContinueBit(P[kNpaFlagsOffset])) {  // more packets follow this one
    LogWithResponse(first ? "ReadResponse(Truncated Pkt, continueBit set, offset=0):"
                          : "ReadResponse(Truncated Pkt, continueBit set, offset != 0):");
    continueBit = true;
    return Next::EndOfIteration;
  }

  // The response's last packet, still to be completed.
  if (!first) SetResponseFlags(P[kNpaFlagsOffset]);
  LogWithResponse(first ? "ReadResponse(Truncated Pkt, continueBit NOT set, offset=0):"
                        : "ReadResponse(Truncated Pkt, continueBit NOT set, offset != 0):");
  continueBit = false;
  return Next::EndOfIteration;
}

// A complete packet followed by more bytes.
ResponseReassembler::Next ResponseReassembler::TakePacketFollowedByMore(uint32_t L) {
  const uint8_t* P = ptrCurrPkt;
  const uint32_t whole = L + 3;
  const bool first = offset == 0;
  AppendPacket(P, whole, L);

  if (HasContinueBit(P[kNpaFlagsOffset])) {  // the bytes after it continue the response
    LogWithResponse(first ? "ReadResponse(Has followOnPkt, continueBit set, offset=0):"
                          : "ReadResponse(Has followOnPkt, continueBit set, offset != 0):");
    continueBit = true;
    followOnPkt = true;
    ptrCurrPkt += whole;
    currPktLen -= whole;
    LineAndDump("ReadResponse(followOnPkt is:)", "FollowOn Pkt:", ptrCurrPkt, currPktLen);
    return Next::EndOfIteration;
  }

  // The response is complete; the rest starts the next one.
  if (first) {
    LogWithResponse("ReadResponse(Has followOnPkt, continueBit NOT set, offset=0):");
  } else {
    SetResponseFlags(P[kNpaFlagsOffset]);
  }
  StoreSecondResponse(P + whole, currPktLen - whole);
  return Next::Complete;
}

// The bytes complete a waiting fragment; the joined bytes are classified
// again in the next iteration.
ResponseReassembler::Next ResponseReassembler::JoinFragment() {
  // The bytes are a fresh read in packetBuf, never joinedBuf itself: a
  // fragment is followed by a read.
  const uint32_t take = std::min<uint32_t>(
      currPktLen, static_cast<uint32_t>(joinedBuf.size()) - prevCurrPktLen);
  std::memcpy(joinedBuf.data(), prevCurrPkt, prevCurrPktLen);
  std::memcpy(joinedBuf.data() + prevCurrPktLen, ptrCurrPkt, take);
  ptrCurrPkt = joinedBuf.data();
  currPktLen = prevCurrPktLen + take;
  followOnPkt = true;
  prevCurrPktLen = 0;
  LineAndDump("Not A5, but prevCurrPktLen > 0, joined followOnPkt is:", "FollowON Pkt:",
              ptrCurrPkt, currPktLen);
  return Next::EndOfIteration;
}

// Bytes that begin no packet and continue nothing: skip to the next 0xA5.
// With startByteRejected the first byte is a 0xA5 whose length field is too
// short for a packet, and the search starts after it.
ResponseReassembler::Next ResponseReassembler::SkipToStartByte(bool startByteRejected) {
  LineAndDump(
      "Not A5, but NO prev truncatedPkt - GARBAGE - going to look for A5: responseBuffer is:",
      "FollowON Pkt:", responseBuf.data(), offset);
  const uint32_t skipped = startByteRejected ? 1 : 0;
  const void* found = std::memchr(ptrCurrPkt + skipped, kNpaStartByte, currPktLen - skipped);
  if (found != nullptr) {
    const uint32_t advance = static_cast<uint32_t>(static_cast<const uint8_t*>(found) - ptrCurrPkt);
    ptrCurrPkt += advance;
    currPktLen -= advance;
    followOnPkt = true;
    return Next::EndOfIteration;
  }
  ptrCurrPkt += currPktLen;
  currPktLen = 0;
  LineAndDump(
      "Not A5, but NO prev truncatedPkt - GARBAGE - DID NOT FIND A5, rejecting bad data in "
      "responseBuffer and returning no response (offset set to 0): responseBuffer is:",
      "FollowON Pkt:", responseBuf.data(), offset);
  offset = 0;
  return Next::Complete;
}

AssembledResponse ResponseReassembler::EndPass() {
  if (tooLong) offset = 0;
  // Zero what an earlier, longer response left beyond this one, so that the
  // buffer holds the response and zeros, as after zeroing it at the start.
  if (responseDirty > offset) std::memset(responseBuf.data() + offset, 0, responseDirty - offset);
  responseDirty = offset;
  LineAndDump("ReadResponse Before RETURNING ", "ResponseBuffer:", responseBuf.data(), offset);
  return AssembledResponse{responseBuf.data(), offset};
}

// Appends bytes as they are. A response that would not fit is marked too long
// and nothing more is copied; the pass goes on to the response's end.
inline void ResponseReassembler::AppendBytes(const uint8_t* bytes, uint32_t n) {
  if (tooLong || n > kResponseBufSize - offset) {
    tooLong = true;
    return;
  }
  std::memcpy(responseBuf.data() + offset, bytes, n);
  offset += n;
  responseDirty = std::max(responseDirty, offset);
}

// The first packet of a response is copied whole, header included (as much of
// it as is available); a further packet adds the bytes after its header and
// its full data length, L - 2, to the response's length field, modulo 65536.
// `available` is at least a header: a packet is taken only from 5 bytes on.
void ResponseReassembler::AppendPacket(const uint8_t* packet, uint32_t available, uint32_t L) {
  if (offset == 0) {
    AppendBytes(packet, available);
    return;
  }
  AppendBytes(packet + kNpaHeaderSize, available - kNpaHeaderSize);
  const uint32_t grown = PacketLengthField(responseBuf.data()) + (L - 2);
  SetPacketLengthField(responseBuf.data(), static_cast<uint16_t>(grown & 0xFFFF));
}

void ResponseReassembler::SetResponseFlags(uint8_t flags) {
  responseBuf[kNpaFlagsOffset] = flags;
}

// Bytes that followed the complete response in the same read start the next
// pass. With length fields of at least 2 they are always fewer than
// readPktSize, so they fit the packet buffer that takes them.
void ResponseReassembler::StoreSecondResponse(const uint8_t* bytes, uint32_t n) {
  LineAndDump("ReadResponse(before storing second response, responseBuffer is:)", "responseBuf:",
              responseBuf.data(), offset);
  const uint32_t kept = std::min(n, readPktSize);
  std::memcpy(secondResBuf.data(), bytes, kept);
  secondResBufCurrentLen = kept;
  LineAndDump("ReadResponse(stored away secondResBuf is:)", "secondResBuf:", secondResBuf.data(),
              secondResBufCurrentLen);
  LineAndDump("ReadResponse(AFTER storing second response, responseBuffer is:)", "responseBuf:",
              responseBuf.data(), offset);
}

void ResponseReassembler::LogWithResponse(const char* line) const {
  LineAndDump(line, "ResponseBuffer:", responseBuf.data(), offset);
}

}  // namespace qen
