/* The driver's entry: dispatch by device kind, the delivery thread that
 * makes delayed answers readable, and small text helpers. */
#include "vp.h"

VpDriver g_vp;

/* The status is returned from the parameter because the request may be freed as soon as
   IoCompleteRequest has run; callers must not touch it afterwards either. */
NTSTATUS VpComplete(IRP *irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

/* Returns NULL on failure. Buffered I/O makes reads and writes go through a system buffer. The
   initializing flag has to be cleared by hand for devices created after DriverEntry, such as
   printers and pipes, or they could not be opened; it goes last, when the extension is ready. */
DEVICE_OBJECT *VpNewDevice(UNICODE_STRING *name, ULONG characteristics, VpKind kind, ULONG slot, ULONG pipe) {
  DEVICE_OBJECT *device;
  if (!NT_SUCCESS(IoCreateDevice(g_vp.driver, sizeof(VpDevice), name, FILE_DEVICE_UNKNOWN, characteristics,
                                 FALSE, &device))) {
    return NULL;
  }
  VpDevice *ext = VpExt(device);
  RtlZeroMemory(ext, sizeof *ext);
  ext->kind = kind;
  ext->slot = slot;
  ext->pipe = pipe;
  device->Flags |= DO_BUFFERED_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return device;
}

/* In units of 100 ns, the same as the kernel's wait timeouts, so DeliveryThread can subtract
   without converting. */
ULONGLONG VpNow(void) {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return (ULONGLONG)now.QuadPart;
}

SIZE_T VpAsciiLength(const char *text) {
  SIZE_T n = 0;
  while (text[n] != 0) ++n;
  return n;
}

void VpCopyAscii(char *to, SIZE_T capacity, const char *from) {
  if (capacity == 0) return;
  /* Makes the target an empty string, so that the append starts at its beginning whatever it held. */
  to[0] = 0;
  VpAppendAscii(to, capacity, from);
}

/* The target must already be terminated. capacity includes the terminator, and text that doesn't
   fit is cut: "ab" plus "cde" in 4 bytes gives "abc". */
void VpAppendAscii(char *to, SIZE_T capacity, const char *from) {
  SIZE_T at = VpAsciiLength(to);
  while (*from != 0 && at + 1 < capacity) to[at++] = *from++;
  to[at] = 0;
}

/* As VpAppendAscii, with capacity in wide characters. The cast through UCHAR keeps a byte such as
   0xE9 from being sign-extended to 0xFFE9. */
void VpAppendWide(WCHAR *to, SIZE_T capacity, const char *from) {
  SIZE_T at = 0;
  while (to[at] != 0) ++at;
  while (*from != 0 && at + 1 < capacity) to[at++] = (WCHAR)(UCHAR)*from++;
  to[at] = 0;
}

void VpAppendHex4(char *to, SIZE_T capacity, ULONG value) {
  static const char digits[] = "0123456789ABCDEF";
  char text[5];
  /* Takes the top digit first, with shifts of 12, 8, 4 and 0: 0x4A gives "004A". Bits above the
     low 16 are dropped. */
  for (int i = 0; i < 4; ++i) text[i] = digits[(value >> (12 - 4 * i)) & 0xF];
  text[4] = 0;
  VpAppendAscii(to, capacity, text);
}

/* Fills the buffer backwards from its end, since the lowest digit comes out first. The largest
   ULONG has 10 digits, so 12 bytes suffice, and the do loop still writes "0" for zero. */
void VpAppendDecimal(char *to, SIZE_T capacity, ULONG value) {
  char text[12];
  int at = 11;
  text[at] = 0;
  do {
    text[--at] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0 && at > 0);
  VpAppendAscii(to, capacity, text + at);
}

static NTSTATUS NTAPI DispatchCreate(DEVICE_OBJECT *device, IRP *irp) {
  if (VpExt(device)->kind == VP_CONTROL_DEVICE) return VpComplete(irp, STATUS_SUCCESS, 0);
  /* The bus device takes part only in plug and play; programs can't open it. */
  if (VpExt(device)->kind == VP_BUS) return VpComplete(irp, STATUS_ACCESS_DENIED, 0);
  return VpCreate(device, irp);
}

static NTSTATUS NTAPI DispatchClose(DEVICE_OBJECT *device, IRP *irp) {
  if (VpExt(device)->kind == VP_PRINTER || VpExt(device)->kind == VP_PIPE) return VpClose(device, irp);
  return VpComplete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchCleanup(DEVICE_OBJECT *device, IRP *irp) {
  /* Cleanup comes when the last handle to an open file is closed, ahead of the close request. Only
     pipes need it, as reads are accepted on the read pipe alone. */
  if (VpExt(device)->kind == VP_PIPE) return VpCleanup(device, irp);
  return VpComplete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchRead(DEVICE_OBJECT *device, IRP *irp) {
  if (VpExt(device)->kind == VP_PIPE && VpExt(device)->pipe == QVP_READ_PIPE) return VpRead(device, irp);
  return VpComplete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

static NTSTATUS NTAPI DispatchWrite(DEVICE_OBJECT *device, IRP *irp) {
  if (VpExt(device)->kind == VP_PIPE && VpExt(device)->pipe == QVP_WRITE_PIPE) return VpWrite(device, irp);
  return VpComplete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

static NTSTATUS NTAPI DispatchControl(DEVICE_OBJECT *device, IRP *irp) {
  switch (VpExt(device)->kind) {
    case VP_CONTROL_DEVICE: return VpControl(device, irp);
    case VP_PRINTER: return VpPrinterControl(device, irp);
    default: return VpComplete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

static NTSTATUS NTAPI DispatchPnp(DEVICE_OBJECT *device, IRP *irp) {
  const VpKind kind = VpExt(device)->kind;
  if (kind == VP_BUS || kind == VP_PRINTER) return VpPnp(device, irp);
  /* The control and pipe devices belong to no plug-and-play stack, so the request ends with the
     status it came with. */
  const NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

/* Makes answers readable when their delay has passed. */
static VOID NTAPI DeliveryThread(PVOID unused) {
  (void)unused;
  for (;;) {
    /* VpDeliver gives the time the next answer is due, or 0 when nothing is waiting; then the
       thread sleeps until it is woken. */
    const ULONGLONG next = VpDeliver();
    if (next == 0) {
      KeWaitForSingleObject(&g_vp.wake, Executive, KernelMode, FALSE, NULL);
    } else {
      const ULONGLONG now = VpNow();
      LARGE_INTEGER timeout;
      /* A negative timeout is relative: an answer due in 50 ms gives -500000. When the time has
         already passed, -1 makes the wait as short as possible and the loop delivers again. */
      timeout.QuadPart = next > now ? -(LONGLONG)(next - now) : -1;
      KeWaitForSingleObject(&g_vp.wake, Executive, KernelMode, FALSE, &timeout);
    }
  }
}

NTSTATUS NTAPI DriverEntry(DRIVER_OBJECT *driver, UNICODE_STRING *registryPath) {
  (void)registryPath;
  KeInitializeSpinLock(&g_vp.lock);
  /* A synchronization event stays set until one wait takes it, so a wake that arrives while the
     thread is busy in VpDeliver ends its next wait at once. */
  KeInitializeEvent(&g_vp.wake, SynchronizationEvent, FALSE);
  g_vp.driver = driver;
  /* An empty list head points to itself, so the zeroed global is not enough; this must be done
     before any request can reach a printer. */
  for (ULONG i = 0; i < QVP_MAX_PRINTERS; ++i) {
    InitializeListHead(&g_vp.printers[i].chunks);
    InitializeListHead(&g_vp.printers[i].reads);
  }
  driver->DriverExtension->AddDevice = VpAddDevice;
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
  driver->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;

  /* Created once the lock, lists and dispatch table are ready, since programs can send requests
     from here on. */
  NTSTATUS status = VpCreateControlDevice();
  if (!NT_SUCCESS(status)) return status;
  HANDLE thread;
  status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, DeliveryThread, NULL);
  /* Closing the handle doesn't end the thread, which loops for as long as the driver is loaded. */
  if (NT_SUCCESS(status)) ZwClose(thread);
  return status;
}
