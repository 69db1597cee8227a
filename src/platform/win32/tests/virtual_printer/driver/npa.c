/* The printer's NPA responder. A write that is one or more whole NPA packets
 * (start byte 0xA5, a big-endian length counting the bytes after it) is a
 * list of requests; any other write is print data. The NPA-mode packet turns
 * NPA mode on, the loop-back packet is echoed, and every other request is
 * answered as the behaviour says: A5, length, flags, the request's command
 * byte, then (for the 0xE0 queries) its sub-command and the answer data,
 * split over one or more packets that carry the continue bit 0x20 but the
 * last. */
#include "vp.h"

#define NPA_START 0xA5
#define NPA_HEADER 5
#define NPA_CONTINUE 0x20
#define NPA_ERROR 0x80
#define NPA_BUSY 0x92
#define NPA_QUERY 0xE0

static const UCHAR kNpaModePacket[19] = {0xA5, 0x00, 0x10, 0x80, 0xA4, 0x5B, 0xA4, 0x5B, 0x10, 0xEF,
                                         0xA4, 0x5B, 0x11, 0xEE, 0x00, 0xFF, 0x13, 0xEC, 0x2E};
static const UCHAR kLoopBackData[4] = {0x04, 0x20, 0x20, 0x20};

static BOOLEAN Same(const UCHAR *a, const UCHAR *b, ULONG n) { return RtlCompareMemory(a, b, n) == n; }

static ULONG PacketLength(const UCHAR *bytes, ULONG available) {
  if (available < 3 || bytes[0] != NPA_START) return 0;
  const ULONG length = 3 + ((ULONG)bytes[1] << 8 | bytes[2]);
  return length >= NPA_HEADER && length <= available ? length : 0;
}

static BOOLEAN WholePackets(const UCHAR *bytes, ULONG length) {
  if (length == 0) return FALSE;
  for (ULONG at = 0; at < length;) {
    const ULONG n = PacketLength(bytes + at, length - at);
    if (n == 0) return FALSE;
    at += n;
  }
  return TRUE;
}

static void InsertByDue(VpPrinter *printer, VpChunk *chunk) {
  LIST_ENTRY *before = &printer->chunks;
  for (LIST_ENTRY *e = printer->chunks.Flink; e != &printer->chunks; e = e->Flink) {
    if (CONTAINING_RECORD(e, VpChunk, link)->due > chunk->due) {
      before = e;
      break;
    }
  }
  /* insert in front of `before` (at the end when none is later) */
  chunk->link.Flink = before;
  chunk->link.Blink = before->Blink;
  before->Blink->Flink = &chunk->link;
  before->Blink = &chunk->link;
}

BOOLEAN VpQueuePacket(VpPrinter *printer, UCHAR flags, UCHAR command, const UCHAR *data, ULONG length,
                      ULONG delayMs) {
  VpChunk *chunk = ExAllocatePool(NonPagedPool, sizeof(VpChunk) + NPA_HEADER + length);
  if (chunk == NULL) return FALSE;
  const ULONG counted = length + 2;
  chunk->bytes[0] = NPA_START;
  chunk->bytes[1] = (UCHAR)(counted >> 8);
  chunk->bytes[2] = (UCHAR)counted;
  chunk->bytes[3] = flags;
  chunk->bytes[4] = command;
  if (length != 0) RtlCopyMemory(chunk->bytes + NPA_HEADER, data, length);
  chunk->length = NPA_HEADER + length;
  chunk->taken = 0;
  chunk->due = VpNow() + (ULONGLONG)delayMs * 10000;
  InsertByDue(printer, chunk);
  printer->state.answers++;
  return TRUE;
}

void VpDropChunks(VpPrinter *printer) {
  while (!IsListEmpty(&printer->chunks)) ExFreePool(CONTAINING_RECORD(RemoveHeadList(&printer->chunks), VpChunk, link));
}

static void Answer(VpPrinter *printer, const UCHAR *request, ULONG length) {
  const QvpBehaviour *b = &printer->behaviour;
  const UCHAR command = request[4];
  if (printer->answered++ < b->busyAnswers) {
    VpQueuePacket(printer, NPA_BUSY, command, NULL, 0, b->delayMs);
    return;
  }
  UCHAR body[QVP_ANSWER + 1];
  ULONG size = 0;
  if (command == NPA_QUERY) body[size++] = length > NPA_HEADER ? request[NPA_HEADER] : 0;
  const ULONG data = b->answerLength <= QVP_ANSWER ? b->answerLength : QVP_ANSWER;
  RtlCopyMemory(body + size, b->answer, data);
  size += data;
  const ULONG packets = b->packets == 0 ? 1 : b->packets;
  const UCHAR flags = b->errorBit ? NPA_ERROR : 0;
  ULONG at = 0;
  for (ULONG i = 0; i < packets; ++i) {
    const ULONG piece = size / packets + (i < size % packets ? 1 : 0);
    const BOOLEAN last = i + 1 == packets;
    VpQueuePacket(printer, last ? flags : (UCHAR)(flags | NPA_CONTINUE), command, body + at, piece, b->delayMs);
    at += piece;
  }
}

static void TakePacket(VpPrinter *printer, const UCHAR *packet, ULONG length) {
  QvpState *state = &printer->state;
  state->packets++;
  if (length == sizeof kNpaModePacket && Same(packet, kNpaModePacket, length)) {
    state->npaModePackets++;
    printer->npaModeOn = TRUE;
    return;
  }
  if (printer->behaviour.needsNpaMode && !printer->npaModeOn) return;
  if (length == NPA_HEADER + sizeof kLoopBackData && packet[4] == 0x03 &&
      Same(packet + NPA_HEADER, kLoopBackData, sizeof kLoopBackData)) {
    state->loopBacks++;
    if (printer->behaviour.echoLoopBack) VpQueuePacket(printer, 0x00, 0x03, kLoopBackData, sizeof kLoopBackData, 0);
    return;
  }
  if (!printer->behaviour.silent) Answer(printer, packet, length);
}

void VpTakeWrite(VpPrinter *printer, const UCHAR *bytes, ULONG length) {
  QvpState *state = &printer->state;
  state->writes++;
  state->recordedTotal += length;
  for (ULONG i = 0; i < length && state->recordedLength < QVP_RECORD; ++i) {
    state->recorded[state->recordedLength++] = bytes[i];
  }
  if (!WholePackets(bytes, length)) return;
  for (ULONG at = 0; at < length;) {
    const ULONG n = PacketLength(bytes + at, length - at);
    TakePacket(printer, bytes + at, n);
    at += n;
  }
}
