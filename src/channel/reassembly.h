// Response reassembly: turns the read pipe's raw stream, delivered in reads of
// at most readPktSize bytes, into whole NPA responses, one per pass.
//
// A read may hold part of a packet, one packet, a packet and the start of the
// next, stray bytes, or the first few bytes of a header. A pass reads until it
// holds one complete response, joins the packets of a response that carry the
// continue bit into one packet (the first packet's header, its length grown by
// the data of the others, the last packet's flags), keeps the bytes that
// followed a complete response for the next pass, and drops bytes that cannot
// be a packet.
//
// Pure logic: the reads come through PacketSource, so a pass runs without a
// device.
#pragma once

#include <cstdint>
#include <vector>

namespace qen {

// What one read delivered.
struct PacketRead {
  uint32_t length = 0;      // bytes delivered at the start of the buffer
  bool pipeClosed = false;  // the read pipe is gone: nothing more arrives on it
};

// Where a pass's reads come from: the packet reader on the read pipe, or a
// script of reads.
class PacketSource {
 public:
  virtual ~PacketSource() = default;
  // Reads at most `size` bytes into `buffer` and writes no byte of it beyond
  // those it delivers. The buffer still holds what earlier reads left there;
  // the pass zeroes the bytes beyond the delivered ones after the read.
  virtual PacketRead ReadPkt(uint8_t* buffer, uint32_t size) = 0;
};

// The outcome of a pass: `offset` bytes at `data`, 0 when the pass produced
// nothing. `data` stays valid until the next pass; the caller copies what it
// keeps.
struct AssembledResponse {
  const uint8_t* data = nullptr;
  uint32_t offset = 0;
};

// The reassembly state of one read thread. Its buffers are allocated once,
// when the thread starts; `secondResBuf` carries the start of the next
// response from one pass to the next.
//
// Choices where the packet rules leave the outcome open:
// - A response that would grow past 100000 bytes is read to its end, so that
//   the stream stays in step, and then dropped: the pass gives no response.
//   The length field grows modulo 65536, as the rules say, so a response of
//   more than 65538 bytes carries a wrapped length field.
// - A packet whose length field is 0 or 1 is shorter than its own header; its
//   start byte is taken as garbage and skipped like any other stray byte.
// - A read that reports the pipe closed ends the pass at once without a
//   response; the bytes assembled so far are dropped.
class ResponseReassembler {
 public:
  static constexpr uint32_t kResponseBufSize = 100000;
  static constexpr uint32_t kSecondResBufSize = 100000;
  // Largest read size accepted; larger sizes are cut to it, 0 is taken as 1.
  static constexpr uint32_t kMaxReadPktSize = 4096;

  explicit ResponseReassembler(uint32_t readPktSize);
  ResponseReassembler(const ResponseReassembler&) = delete;
  ResponseReassembler& operator=(const ResponseReassembler&) = delete;

  // One reassembly pass.
  AssembledResponse ReadResponse(PacketSource& source);

  uint32_t ReadPktSize() const { return readPktSize; }
  // Bytes kept for the next pass.
  const uint8_t* SecondResBuf() const { return secondResBuf.data(); }
  uint32_t SecondResBufCurrentLen() const { return secondResBufCurrentLen; }

 private:
  // A short fragment holds fewer bytes than a header.
  static constexpr uint32_t kMaxFragment = 4;

  enum class Next {
    EndOfIteration,  // log the end of the iteration, then the loop test
    LoopTest,        // straight to the loop test
    Complete,        // the pass ends
  };
  enum class Chosen { Bytes, NothingRead, PipeClosed };

  void StartPass();
  Chosen ChooseBytes(PacketSource& source);
  // Hands the chosen bytes to the first of the steps below that fits them.
  Next ClassifyCurrPkt();
  Next ContinueTruncatedPacket();
  Next HoldShortFragment();
  Next TakeWholePacket(uint32_t L);
  Next TakePacketCutByRead(uint32_t L);
  Next TakePacketFollowedByMore(uint32_t L);
  Next JoinFragment();
  Next SkipToStartByte(bool startByteRejected);
  AssembledResponse EndPass();

  void AppendBytes(const uint8_t* bytes, uint32_t n);
  void AppendPacket(const uint8_t* packet, uint32_t available, uint32_t L);
  void SetResponseFlags(uint8_t flags);
  void StoreSecondResponse(const uint8_t* bytes, uint32_t n);
  void LogWithResponse(const char* line) const;

  const uint32_t readPktSize;

  // Buffers, allocated once.
  std::vector<uint8_t> responseBuf;   // kResponseBufSize
  std::vector<uint8_t> secondResBuf;  // kSecondResBufSize, zero-filled
  uint32_t secondResBufCurrentLen = 0;
  std::vector<uint8_t> packetBuf;     // readPktSize: receives each read
  uint32_t packetBufUsed = 0;         // bytes of packetBuf that may be non-zero
  std::vector<uint8_t> joinedBuf;     // a fragment joined with the next read
  uint8_t prevCurrPkt[kMaxFragment] = {};
  // Bytes of responseBuf that may be non-zero.
  uint32_t responseDirty = 0;

  // State of one pass.
  uint32_t offset = 0;
  const uint8_t* ptrCurrPkt = nullptr;
  uint32_t currPktLen = 0;
  bool continueBit = false;
  bool followOnPkt = false;
  bool truncatedPkt = false;
  uint32_t truncRemaining = 0;
  uint32_t prevCurrPktLen = 0;
  bool tooLong = false;  // the response outgrew responseBuf
};

}  // namespace qen
