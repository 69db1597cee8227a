/*
 * The example host's logic. The order of calls is the one the module expects:
 * enumerate, then per printer open, ask, close, and at the end shut down
 * (loading and unloading are the caller's part).
 */
#include "example_host.h"

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

/* At most this many printers are kept from one enumeration. */
#define MAX_PRINTERS 32

/* The record handed to the enumeration callback lives on the module's stack
 * only while the callback runs, so the callback copies it. The callback has no
 * argument for the host's own data, hence a table at file scope; it runs on
 * the thread that called NetEnumerate. */
static QEN_PRINTER foundPrinters[MAX_PRINTERS];
static int foundCount;
static int droppedCount;

static int32_t QEN_CALL OnPrinterFound(QEN_PRINTER* printer) {
  if (foundCount < MAX_PRINTERS) {
    foundPrinters[foundCount++] = *printer;
  } else {
    ++droppedCount;
  }
  return 0; /* the module ignores the result */
}

/* Unsolicited packets (command byte F0 to FF) arrive on the printer's read
 * thread, not on a host thread. The packet is freed when this returns; a host
 * that keeps it copies it. This one only counts them. */
static atomic_int unsolicitedCount;

static int32_t QEN_CALL OnUnsolicitedPacket(uint32_t hBidi, uint8_t* packet, uint32_t length) {
  (void)hBidi;
  (void)packet;
  (void)length;
  atomic_fetch_add(&unsolicitedCount, 1);
  return 0;
}

static void PrintHex(FILE* out, const uint8_t* bytes, unsigned count) {
  for (unsigned i = 0; i < count; ++i) fprintf(out, " %02X", bytes[i]);
}

/* The device ID with the two-call protocol: the first call, without a buffer,
 * gives the size needed (text and terminating zero); the second fills a
 * buffer of that size. */
static void PrintDeviceId(const QenExports* module, FILE* out, HBIDI handle) {
  uint32_t size = 0;
  if (module->NetGetDeviceIDString(handle, NULL, &size) != NET_OKAY) {
    fprintf(out, "  device ID: none (NET_FAIL)\n");
    return;
  }
  char* text = (char*)malloc(size);
  if (text == NULL) {
    fprintf(out, "  device ID: no memory for %u bytes\n", (unsigned)size);
    return;
  }
  uint32_t capacity = size;
  if (module->NetGetDeviceIDString(handle, text, &capacity) == NET_OKAY) {
    /* A size word that grew means the text was cut (it may have changed
     * between the two calls); the buffer still holds a terminated text. */
    fprintf(out, "  device ID (%u bytes%s): %s\n", (unsigned)(capacity - 1),
            capacity > size ? ", cut" : "", text);
  } else {
    fprintf(out, "  device ID: none (NET_FAIL)\n");
  }
  free(text);
}

/* One NPA query: command byte E0, sub-command 00. The answer comes back whole,
 * header included; only the status word tells how the call went, since the
 * result is the byte count written (which may equal NET_FAIL's value 1). */
static int SendQuery(const QenExports* module, FILE* out, HBIDI handle) {
  uint8_t query[] = {0xA5, 0x00, 0x03, 0x00, 0xE0, 0x00};
  uint8_t answer[1024];
  uint16_t answerLength = (uint16_t)sizeof answer; /* in: capacity; out: bytes placed */
  uint16_t status = NPA_QUERY;                     /* in: request kind; out: status */

  const uint32_t result = module->NetWrite(handle, query, (uint32_t)sizeof query, answer,
                                           &answerLength, 0, &status);
  switch (status) {
    case NETWRITE_OKAY:
      if (answerLength == 0) {
        fprintf(out, "  query E0: answered, but the answer did not fit %u bytes\n",
                (unsigned)sizeof answer);
      } else {
        fprintf(out, "  query E0: answer of %u bytes:", (unsigned)answerLength);
        PrintHex(out, answer, answerLength);
        fprintf(out, "%s\n", (answer[3] & 0x80) ? "  (error bit set)" : "");
      }
      return 0;
    case NETWRITE_TIMEOUT:
      fprintf(out, "  query E0: no answer (NETWRITE_TIMEOUT)\n");
      return 0;
    case NETWRITE_NPAFAIL:
      fprintf(out, "  query E0: the printer could not be written to (NETWRITE_NPAFAIL)\n");
      return 0;
    case NPA_QUERY:
      /* The status word is left as it was when the printer did not answer
       * and was not asked again, and when the call was refused. */
      if (result == NET_FAIL) {
        fprintf(out, "  query E0: refused (NET_FAIL)\n");
        return 1;
      }
      fprintf(out, "  query E0: no answer\n");
      return 0;
    default:
      fprintf(out, "  query E0: status %u\n", (unsigned)status);
      return 1;
  }
}

int RunExampleHost(const QenExports* module, FILE* out) {
  int refused = 0;
  const uint16_t version = module->NetGetVersion();
  fprintf(out, "module version %u.%u\n", (unsigned)(version >> 8), (unsigned)(version & 0xFF));

  foundCount = 0;
  droppedCount = 0;
  /* Runs discovery; OnPrinterFound is called once per printer, before
   * NetEnumerate returns. */
  if (module->NetEnumerate(OnPrinterFound) != NET_OKAY) {
    fprintf(out, "NetEnumerate: NET_FAIL\n");
    return 1;
  }
  if (foundCount == 0) {
    fprintf(out, "NetEnumerate: NET_OKAY, no printer found\n");
  } else {
    fprintf(out, "NetEnumerate: NET_OKAY, %d printer%s found\n", foundCount + droppedCount,
            foundCount + droppedCount == 1 ? "" : "s");
  }

  for (int i = 0; i < foundCount; ++i) {
    const QEN_PRINTER* printer = &foundPrinters[i];
    const HBIDI handle = printer->bibiHandle;
    fprintf(out, "printer %u: %s on %s, class flags 0x%04X\n", (unsigned)handle,
            printer->printerName, printer->portName, (unsigned)printer->classFlags);
    PrintDeviceId(module, out, handle);
    if (module->NetOpen(handle, OnUnsolicitedPacket) != NET_OKAY) {
      fprintf(out, "  NetOpen: NET_FAIL\n");
      refused = 1;
      continue;
    }
    refused |= SendQuery(module, out, handle);
    /* Stops the printer's read thread; no unsolicited packet comes after. */
    module->NetClose(handle);
  }

  module->NetShutdown();
  fprintf(out, "unsolicited packets: %d\n", atomic_load(&unsolicitedCount));
  fprintf(out, "NetShutdown: done\n");
  return refused;
}
