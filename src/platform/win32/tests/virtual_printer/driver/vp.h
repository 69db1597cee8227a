/* The virtual USB printers' bus driver: shared state of its parts. One root
 * bus device; below it one device per plugged-in printer (the printer's
 * device interfaces and control requests) and one device per bulk pipe;
 * beside it the control device through which tests configure the printers. */
#ifndef QVP_DRIVER_H
#define QVP_DRIVER_H

#include <ntddk.h>

#include "../control.h"

typedef enum VpKind { VP_BUS, VP_CONTROL_DEVICE, VP_PRINTER, VP_PIPE } VpKind;

/* The extension of every device the driver makes. */
typedef struct VpDevice {
  VpKind kind;
  ULONG slot;
  ULONG pipe; /* QvpPipe of a VP_PIPE device, QVP_CONTROL_PIPE of a VP_PRINTER */
  DEVICE_OBJECT *lower; /* VP_BUS: the device below */
} VpDevice;

/* Bytes the printer has made readable, one bulk transfer each. */
typedef struct VpChunk {
  LIST_ENTRY link;
  ULONGLONG due; /* VpNow() from which it may be read */
  ULONG length, taken;
  UCHAR bytes[1];
} VpChunk;

typedef struct VpPrinter {
  QvpSetup setup;
  QvpBehaviour behaviour;
  char instance[QVP_TEXT];  /* of the device reported now */
  BOOLEAN wanted;           /* plugged in by the test */
  DEVICE_OBJECT *device;    /* reported to the system; NULL when none */
  DEVICE_OBJECT *pipes[2];  /* PIPE00, PIPE01 */
  UNICODE_STRING links[2];  /* the two device interfaces */
  ULONG generation;         /* plug-ins so far: names the pipe devices */
  char pipeBase[QVP_TEXT];
  BOOLEAN npaModeOn;
  ULONG answered;           /* answers given since the last behaviour */
  LIST_ENTRY chunks;        /* in order of due time */
  LIST_ENTRY reads;         /* pending reads of PIPE01 */
  QvpState state;
} VpPrinter;

typedef struct VpDriver {
  KSPIN_LOCK lock; /* every printer's state, chunks and reads */
  VpPrinter printers[QVP_MAX_PRINTERS];
  DRIVER_OBJECT *driver;
  DEVICE_OBJECT *bus;     /* the bus device (ours) */
  DEVICE_OBJECT *busBase; /* the system's device below it */
  KEVENT wake;            /* a chunk with a due time was queued */
} VpDriver;

extern VpDriver g_vp;

static inline VpDevice *VpExt(DEVICE_OBJECT *device) { return (VpDevice *)device->DeviceExtension; }

NTSTATUS VpComplete(IRP *irp, NTSTATUS status, ULONG_PTR information);
/* A device of ours, buffered I/O, ready for requests; NULL when it could
 * not be made. */
DEVICE_OBJECT *VpNewDevice(UNICODE_STRING *name, ULONG characteristics, VpKind kind, ULONG slot, ULONG pipe);
/* Now, in 100 ns units (Wine's KeQueryInterruptTime counts ticks instead). */
ULONGLONG VpNow(void);

/* Text helpers: ASCII pieces into wide buffers (no C runtime in here). */
SIZE_T VpAsciiLength(const char *text);
void VpCopyAscii(char *to, SIZE_T capacity, const char *from);
/* Appends ASCII text to a wide buffer of `capacity` characters, kept terminated. */
void VpAppendWide(WCHAR *to, SIZE_T capacity, const char *from);
void VpAppendHex4(char *to, SIZE_T capacity, ULONG value);
void VpAppendDecimal(char *to, SIZE_T capacity, ULONG value);
void VpAppendAscii(char *to, SIZE_T capacity, const char *from);

/* bus.c: plug and play of the bus and the printers. */
NTSTATUS NTAPI VpAddDevice(DRIVER_OBJECT *driver, DEVICE_OBJECT *base);
NTSTATUS VpPnp(DEVICE_OBJECT *device, IRP *irp);
void VpInvalidateBus(void);

/* pipes.c: opens, closes, reads, writes and control requests of a printer. */
NTSTATUS VpCreate(DEVICE_OBJECT *device, IRP *irp);
NTSTATUS VpClose(DEVICE_OBJECT *device, IRP *irp);
NTSTATUS VpCleanup(DEVICE_OBJECT *device, IRP *irp);
NTSTATUS VpRead(DEVICE_OBJECT *device, IRP *irp);
NTSTATUS VpWrite(DEVICE_OBJECT *device, IRP *irp);
NTSTATUS VpPrinterControl(DEVICE_OBJECT *device, IRP *irp);
/* Hands due chunks to pending reads of every printer; returns the due time
 * of the next chunk not yet due (0: none). */
ULONGLONG VpDeliver(void);
/* Fails every pending read of a printer that is gone (lock not held). */
void VpFailReads(VpPrinter *printer, NTSTATUS status);

/* npa.c: what the printer makes of the bytes written to it (lock held). */
void VpTakeWrite(VpPrinter *printer, const UCHAR *bytes, ULONG length);
BOOLEAN VpQueuePacket(VpPrinter *printer, UCHAR flags, UCHAR command, const UCHAR *data,
                      ULONG length, ULONG delayMs);
void VpDropChunks(VpPrinter *printer);

/* control.c: the control device. */
NTSTATUS VpCreateControlDevice(void);
NTSTATUS VpControl(DEVICE_OBJECT *device, IRP *irp);

#endif
