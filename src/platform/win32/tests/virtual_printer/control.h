/* The control device of the virtual USB printers: the requests through which
 * a test or a host developer's script sets up each printer (identity, plug
 * state, how it answers NPA packets) and reads what it saw. Shared by the
 * kernel driver and the programs that talk to it, so plain C and fixed-width
 * records only. */
#ifndef QVP_CONTROL_H
#define QVP_CONTROL_H

#include <stdint.h>

#define QVP_CONTROL_LINK "\\\\.\\QenVirtualPrinters"
#define QVP_SERVICE_NAME "QenVirtualPrinters"
#define QVP_BUS_INSTANCE "ROOT\\QENVPBUS\\0000"

#define QVP_MAX_PRINTERS 4
#define QVP_TEXT 64
#define QVP_DEVICE_ID 1024
#define QVP_ANSWER 512
#define QVP_RECORD 8192

/* Device type 0x8000 (vendor range), buffered, any access. */
#define QVP_CODE(n) ((0x8000u << 16) | ((0x800u + (n)) << 2))
#define QVP_IOCTL_SETUP QVP_CODE(0)       /* in: QvpSetup */
#define QVP_IOCTL_BEHAVIOUR QVP_CODE(1)   /* in: QvpBehaviour */
#define QVP_IOCTL_PLUG QVP_CODE(2)        /* in: QvpPlug */
#define QVP_IOCTL_STATE QVP_CODE(3)       /* in: uint32_t slot; out: QvpState */
#define QVP_IOCTL_UNSOLICITED QVP_CODE(4) /* in: QvpUnsolicited */
#define QVP_IOCTL_CLEAR QVP_CODE(5)       /* in: uint32_t slot: counters and record */
/* Asked on a printer's own device path: the base of its pipes' link names
 * (out: char[QVP_TEXT]); "\\.\<base>_PIPE00" and "\\.\<base>_PIPE01". */
#define QVP_IOCTL_PIPE_LINK QVP_CODE(6)

enum QvpPipe { QVP_CONTROL_PIPE = 0, QVP_WRITE_PIPE = 1, QVP_READ_PIPE = 2, QVP_PIPES = 3 };

/* Who the printer is; takes effect at the next plug-in. */
typedef struct QvpSetup {
  uint32_t slot;
  uint16_t vendor, product;
  uint32_t portNumber;          /* "Port Number" of its printing interface: USB00n */
  char instance[QVP_TEXT];      /* instance ID: the serial number, or an "Inst_" name */
  char serial[QVP_TEXT];        /* serial number string descriptor; empty: none */
  char deviceId[QVP_DEVICE_ID]; /* IEEE 1284 device ID text */
} QvpSetup;

/* How the printer answers the NPA packets it is sent. */
typedef struct QvpBehaviour {
  uint32_t slot;
  uint32_t silent;        /* no answer to anything but the loop-back packet */
  uint32_t delayMs;       /* answers become readable this long after the write */
  uint32_t packets;       /* an answer split over this many packets (continue bit) */
  uint32_t busyAnswers;   /* the first n answers are busy (flags 0x92, no data) */
  uint32_t errorBit;      /* answers carry the error bit 0x80 */
  uint32_t needsNpaMode;  /* silent until it has been sent the NPA-mode packet */
  uint32_t echoLoopBack;  /* echo the loop-back packet */
  uint32_t answerLength;
  uint8_t answer[QVP_ANSWER]; /* data after the command (and a query's sub-command) */
} QvpBehaviour;

typedef struct QvpPlug {
  uint32_t slot;
  uint32_t present;
  char instance[QVP_TEXT]; /* empty: the instance of the setup */
} QvpPlug;

typedef struct QvpUnsolicited {
  uint32_t slot;
  uint8_t flags, command;
  uint16_t length;
  uint8_t data[QVP_ANSWER];
} QvpUnsolicited;

typedef struct QvpState {
  uint32_t present;        /* reported to the system */
  uint32_t starts;         /* start requests seen (one per plug-in) */
  uint32_t removals;       /* remove requests seen */
  uint32_t openNow[QVP_PIPES];
  uint32_t openMost[QVP_PIPES]; /* most handles open at once */
  uint32_t opens[QVP_PIPES];
  uint32_t deviceIdRequests;
  uint32_t readsStarted;
  uint32_t readsCancelled; /* through the cancel routine (CancelIo) */
  uint32_t readsClosed;    /* still pending when their handle was closed */
  uint32_t packets;        /* NPA packets taken, of every kind */
  uint32_t npaModePackets;
  uint32_t loopBacks;
  uint32_t answers;        /* answers and unsolicited packets made readable */
  uint32_t writes;
  uint32_t recordedLength; /* bytes written to the printer, at most QVP_RECORD kept */
  uint32_t recordedTotal;
  uint8_t recorded[QVP_RECORD];
} QvpState;

#endif
