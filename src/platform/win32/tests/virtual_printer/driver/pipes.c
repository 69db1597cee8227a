/* A printer's own requests: opens and closes counted per pipe, the
 * printing class's control requests on the bare device, writes to PIPE00
 * handed to the NPA responder, and reads of PIPE01 that wait, with a cancel
 * routine, until the printer has something to say. */
#include "vp.h"

/* The low two bits of these codes are zero, which is METHOD_BUFFERED, so VpPrinterControl writes
   its replies to the IRP's SystemBuffer. */
#define IOCTL_DEVICE_ID 0x220034
#define IOCTL_DEVICE_DESCRIPTOR 0x220000
#define IOCTL_STRING_DESCRIPTOR 0x220020
#define IOCTL_NUMBERED_A 0x22001C
#define IOCTL_NUMBERED_B 0x220018

/* The slot indexes a fixed array, so the result is valid memory even after an unplug. Presence is
   a separate question, answered by printer->device under the lock. */
static VpPrinter *PrinterOf(DEVICE_OBJECT *device) { return &g_vp.printers[VpExt(device)->slot]; }

/* Presence is tested and the open counted under one hold of the lock, so a refused open leaves the
   counters alone. openMost keeps the peak of openNow: open, open, close, open gives openNow 1, 2,
   1, 2 and openMost 2. */
NTSTATUS VpCreate(DEVICE_OBJECT *device, IRP *irp) {
  VpPrinter *printer = PrinterOf(device);
  const ULONG pipe = VpExt(device)->pipe;
  KIRQL irql;
  KeAcquireSpinLock(&g_vp.lock, &irql);
  const BOOLEAN present = printer->device != NULL;
  if (present) {
    QvpState *state = &printer->state;
    state->opens[pipe]++;
    state->openNow[pipe]++;
    if (state->openNow[pipe] > state->openMost[pipe]) state->openMost[pipe] = state->openNow[pipe];
  }
  KeReleaseSpinLock(&g_vp.lock, irql);
  return VpComplete(irp, present ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE, 0);
}

/* Takes the pending reads that `file` started (all when it is NULL) off the
 * printer's list into `done`, unless their cancel routine already runs. */
static void TakeReads(VpPrinter *printer, FILE_OBJECT *file, LIST_ENTRY *done) {
  /* The lock must be held. The next entry is read first, because InsertTailList rewrites the links
     of a read that moves to `done`. */
  LIST_ENTRY *entry = printer->reads.Flink;
  while (entry != &printer->reads) {
    LIST_ENTRY *next = entry->Flink;
    IRP *irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    /* The file test comes first so that other handles' reads keep their cancel routine. A NULL
       from IoSetCancelRoutine means CancelRead has claimed the IRP; it must stay linked, since
       CancelRead unlinks and completes it. */
    if ((file == NULL || IoGetCurrentIrpStackLocation(irp)->FileObject == file) &&
        IoSetCancelRoutine(irp, NULL) != NULL) {
      RemoveEntryList(entry);
      InsertTailList(done, entry);
    }
    entry = next;
  }
}

/* Call this without the lock: completing an IRP can run other code that comes back into the
   driver. The list is private to the caller by now, so it needs no lock. */
static void CompleteAll(LIST_ENTRY *done, NTSTATUS status) {
  while (!IsListEmpty(done)) {
    IRP *irp = CONTAINING_RECORD(RemoveHeadList(done), IRP, Tail.Overlay.ListEntry);
    /* Reads that end in success already carry their status and byte count from DeliverTo, which
       must not be overwritten. */
    if (status != STATUS_SUCCESS) {
      irp->IoStatus.Status = status;
      irp->IoStatus.Information = 0;
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

/* Ends the pending reads of `file` (all of the printer's when NULL) with
 * `status`; reads ended by their handle's close are counted. */
static void EndReadsOf(VpPrinter *printer, FILE_OBJECT *file, NTSTATUS status) {
  /* The reads move to a local list under the lock and are completed after its release. Only those
     moved here count in readsClosed; one that CancelRead has claimed counts in readsCancelled
     instead. */
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL irql;
  KeAcquireSpinLock(&g_vp.lock, &irql);
  TakeReads(printer, file, &done);
  if (file != NULL) {
    for (LIST_ENTRY *e = done.Flink; e != &done; e = e->Flink) printer->state.readsClosed++;
  }
  KeReleaseSpinLock(&g_vp.lock, irql);
  CompleteAll(&done, status);
}

void VpFailReads(VpPrinter *printer, NTSTATUS status) { EndReadsOf(printer, NULL, status); }

/* Cleanup arrives when the last handle goes, while pending reads still keep the file object alive.
   Ending them here lets the close request follow. */
NTSTATUS VpCleanup(DEVICE_OBJECT *device, IRP *irp) {
  EndReadsOf(PrinterOf(device), IoGetCurrentIrpStackLocation(irp)->FileObject, STATUS_CANCELLED);
  return VpComplete(irp, STATUS_SUCCESS, 0);
}

/* Reads already ended by VpCleanup are off the list, so this second pass finds nothing of theirs
   and counts none twice. */
NTSTATUS VpClose(DEVICE_OBJECT *device, IRP *irp) {
  VpPrinter *printer = PrinterOf(device);
  const ULONG pipe = VpExt(device)->pipe;
  if (pipe == QVP_READ_PIPE) EndReadsOf(printer, IoGetCurrentIrpStackLocation(irp)->FileObject, STATUS_CANCELLED);
  KIRQL irql;
  KeAcquireSpinLock(&g_vp.lock, &irql);
  /* The count is unsigned; the test keeps it from wrapping below zero. */
  if (printer->state.openNow[pipe] > 0) printer->state.openNow[pipe]--;
  KeReleaseSpinLock(&g_vp.lock, irql);
  return VpComplete(irp, STATUS_SUCCESS, 0);
}

/* The I/O manager calls this with the system cancel lock held, so that is released before the
   printer lock is taken. The IRP is still linked in printer->reads, because TakeReads and
   DeliverTo leave a read alone once its cancel routine has been claimed. */
static VOID NTAPI CancelRead(DEVICE_OBJECT *device, IRP *irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  VpPrinter *printer = PrinterOf(device);
  KIRQL irql;
  KeAcquireSpinLock(&g_vp.lock, &irql);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  printer->state.readsCancelled++;
  KeReleaseSpinLock(&g_vp.lock, irql);
  VpComplete(irp, STATUS_CANCELLED, 0);
}

/* One printer's due chunks into its pending reads, a read taking at most one
 * chunk (the rest of a chunk waits for the next read). Lock held. */
static ULONGLONG DeliverTo(VpPrinter *printer, ULONGLONG now, LIST_ENTRY *done) {
  while (!IsListEmpty(&printer->reads) && !IsListEmpty(&printer->chunks)) {
    VpChunk *chunk = CONTAINING_RECORD(printer->chunks.Flink, VpChunk, link);
    /* Chunks are sorted by due time, so when the first is not due none is, and its time is when to
       look again. */
    if (chunk->due > now) return chunk->due;
    IRP *irp = NULL;
    for (LIST_ENTRY *e = printer->reads.Flink; e != &printer->reads; e = e->Flink) {
      IRP *candidate = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
      /* Clearing the cancel routine claims the read for delivery. A read that is already being
         cancelled is passed over and the next one tried. */
      if (IoSetCancelRoutine(candidate, NULL) != NULL) {
        irp = candidate;
        break;
      }
    }
    if (irp == NULL) return 0; /* every read is being cancelled */
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    const ULONG capacity = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    ULONG n = chunk->length - chunk->taken;
    /* A 9-byte packet read with 4-byte buffers goes out as 4, 4 and 1 bytes, and `taken` runs 4,
       8, 9. The chunk is freed only at the last step, and one read never joins bytes of two
       chunks. */
    if (n > capacity) n = capacity;
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, chunk->bytes + chunk->taken, n);
    chunk->taken += n;
    if (chunk->taken == chunk->length) {
      RemoveEntryList(&chunk->link);
      ExFreePool(chunk);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = n;
    InsertTailList(done, &irp->Tail.Overlay.ListEntry);
  }
  /* Reads or chunks have run out, so there is no time to wait for. Chunks left without a read go
     out when VpRead calls VpDeliver. */
  return 0;
}

/* Must be called without the lock, which it takes itself. Finished reads of all slots are gathered
   under one hold and completed afterwards. */
ULONGLONG VpDeliver(void) {
  LIST_ENTRY done;
  InitializeListHead(&done);
  ULONGLONG next = 0;
  KIRQL irql;
  KeAcquireSpinLock(&g_vp.lock, &irql);
  const ULONGLONG now = VpNow();
  for (ULONG slot = 0; slot < QVP_MAX_PRINTERS; ++slot) {
    const ULONGLONG due = DeliverTo(&g_vp.printers[slot], now, &done);
    /* Zero means no waiting chunk and must not win the minimum: slots giving 0, 500 and 300 leave
       `next` at 0, 500, then 300. */
    if (due != 0 && (next == 0 || due < next)) next = due;
  }
  KeReleaseSpinLock(&g_vp.lock, irql);
  CompleteAll(&done, STATUS_SUCCESS);
  return next;
}

NTSTATUS VpRead(DEVICE_OBJECT *device, IRP *irp) {
  VpPrinter *printer = PrinterOf(device);
  KIRQL irql;
  KeAcquireSpinLock(&g_vp.lock, &irql);
  if (printer->device == NULL) {
    KeReleaseSpinLock(&g_vp.lock, irql);
    return VpComplete(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
  }
  printer->state.readsStarted++;
  IoSetCancelRoutine(irp, CancelRead);
  /* Covers a cancel that came before the routine was set. If the second call returns NULL,
     CancelRead is already waiting for the lock, so the read is queued as usual and CancelRead then
     finds it linked. */
  if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
    printer->state.readsCancelled++;
    KeReleaseSpinLock(&g_vp.lock, irql);
    return VpComplete(irp, STATUS_CANCELLED, 0);
  }
  /* The IRP must be marked pending before the lock is dropped, as another thread may complete it
     right after. From then on it is not touched here, and STATUS_PENDING is returned even if
     VpDeliver has just completed it. */
  IoMarkIrpPending(irp);
  InsertTailList(&printer->reads, &irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&g_vp.lock, irql);
  VpDeliver();
  KeSetEvent(&g_vp.wake, IO_NO_INCREMENT, FALSE);
  return STATUS_PENDING;
}

NTSTATUS VpWrite(DEVICE_OBJECT *device, IRP *irp) {
  VpPrinter *printer = PrinterOf(device);
  const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  KIRQL irql;
  KeAcquireSpinLock(&g_vp.lock, &irql);
  if (printer->device == NULL) {
    KeReleaseSpinLock(&g_vp.lock, irql);
    return VpComplete(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
  }
  /* VpTakeWrite needs the lock held, while VpDeliver takes it itself and so must wait for the
     release. Delivery comes before the write completes, so an answer without delay can reach a
     pending read before the writer gets its result. */
  VpTakeWrite(printer, irp->AssociatedIrp.SystemBuffer, length);
  KeReleaseSpinLock(&g_vp.lock, irql);
  VpDeliver();
  KeSetEvent(&g_vp.wake, IO_NO_INCREMENT, FALSE);
  return VpComplete(irp, STATUS_SUCCESS, length);
}

/* The reply to the device-ID request: a big-endian length that counts
 * itself, then the text. */
static ULONG DeviceIdReply(const VpPrinter *printer, UCHAR *out, ULONG capacity) {
  /* The length bytes give the full size even when the buffer cuts the text. A 10-character ID
     gives 00 0C and the text; with a capacity of 5 only three characters follow and 5 is returned. */
  const ULONG text = (ULONG)VpAsciiLength(printer->setup.deviceId);
  const ULONG total = text + 2;
  ULONG n = 0;
  if (n < capacity) out[n++] = (UCHAR)(total >> 8);
  if (n < capacity) out[n++] = (UCHAR)total;
  for (ULONG i = 0; i < text && n < capacity; ++i) out[n++] = (UCHAR)printer->setup.deviceId[i];
  return n;
}

static ULONG DeviceDescriptor(const VpPrinter *printer, UCHAR *out, ULONG capacity) {
  /* Multi-byte fields go low byte first, so vendor 0x1234 becomes 34 12. The last but one byte is
     the index of the serial string, 0 when there is none, which matches the refusal of
     IOCTL_STRING_DESCRIPTOR. A short buffer gets the leading bytes. */
  const UCHAR descriptor[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64,
                                (UCHAR)printer->setup.vendor, (UCHAR)(printer->setup.vendor >> 8),
                                (UCHAR)printer->setup.product, (UCHAR)(printer->setup.product >> 8),
                                0x00, 0x01, 1, 2, (UCHAR)(printer->setup.serial[0] != 0 ? 3 : 0), 1};
  const ULONG n = capacity < sizeof descriptor ? capacity : sizeof descriptor;
  RtlCopyMemory(out, descriptor, n);
  return n;
}

/* Each ASCII character becomes a two-byte UTF-16 unit: "A12" gives 08 03 41 00 31 00 32 00. The
   test on n + 1 keeps units whole, so a capacity of 5 returns 4 bytes while the first byte still
   says 8. */
static ULONG SerialDescriptor(const VpPrinter *printer, UCHAR *out, ULONG capacity) {
  const ULONG chars = (ULONG)VpAsciiLength(printer->setup.serial);
  ULONG n = 0;
  if (n < capacity) out[n++] = (UCHAR)(2 + 2 * chars);
  if (n < capacity) out[n++] = 3;
  for (ULONG i = 0; i < chars && n + 1 < capacity; ++i) {
    out[n++] = (UCHAR)printer->setup.serial[i];
    out[n++] = 0;
  }
  return n;
}

NTSTATUS VpPrinterControl(DEVICE_OBJECT *device, IRP *irp) {
  VpPrinter *printer = PrinterOf(device);
  IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(irp);
  UCHAR *buffer = irp->AssociatedIrp.SystemBuffer;
  const ULONG capacity = stack->Parameters.DeviceIoControl.OutputBufferLength;
  KIRQL irql;
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_DEVICE_ID:
      KeAcquireSpinLock(&g_vp.lock, &irql);
      printer->state.deviceIdRequests++;
      KeReleaseSpinLock(&g_vp.lock, irql);
      return VpComplete(irp, STATUS_SUCCESS, DeviceIdReply(printer, buffer, capacity));
    case IOCTL_DEVICE_DESCRIPTOR:
      return VpComplete(irp, STATUS_SUCCESS, DeviceDescriptor(printer, buffer, capacity));
    case IOCTL_STRING_DESCRIPTOR:
      if (printer->setup.serial[0] == 0) return VpComplete(irp, STATUS_INVALID_PARAMETER, 0);
      return VpComplete(irp, STATUS_SUCCESS, SerialDescriptor(printer, buffer, capacity));
    case IOCTL_NUMBERED_A:
    case IOCTL_NUMBERED_B:
      return VpComplete(irp, STATUS_SUCCESS, 0);
    /* A full QVP_TEXT buffer is demanded whatever the name's length. The returned count includes
       the terminating zero, so the caller gets a complete string. */
    case QVP_IOCTL_PIPE_LINK: {
      if (capacity < QVP_TEXT) return VpComplete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      VpCopyAscii((char *)buffer, QVP_TEXT, printer->pipeBase);
      return VpComplete(irp, STATUS_SUCCESS, VpAsciiLength(printer->pipeBase) + 1);
    }
    default:
      return VpComplete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}
