/* The control device "\\.\QenVirtualPrinters": tests set each printer up,
 * plug it in and out, make it speak unasked and read its counters. */
#include "vp.h"

NTSTATUS VpCreateControlDevice(void) {
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, L"\\Device\\QenVirtualPrinters");
  RtlInitUnicodeString(&link, L"\\DosDevices\\QenVirtualPrinters");
  if (VpNewDevice(&name, 0, VP_CONTROL_DEVICE, 0, 0) == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  /* The \DosDevices link is what lets programs open the device through its "\\.\" path. */
  return IoCreateSymbolicLink(&link, &name);
}

/* The slot named by the first word of the input, or NULL. */
static VpPrinter *SlotOf(const void *in, ULONG inSize, ULONG needed) {
  /* The full record size is required, so that the callers can copy the record without reading past
     the input. Slots 0 to 3 are valid; 4 gives NULL, which the callers turn into
     STATUS_INVALID_PARAMETER. */
  if (in == NULL || inSize < needed || inSize < sizeof(uint32_t)) return NULL;
  const uint32_t slot = *(const uint32_t *)in;
  return slot < QVP_MAX_PRINTERS ? &g_vp.printers[slot] : NULL;
}

/* A program may fill a text field to its last byte. Overwriting that byte bounds later scans, and
   leaves at most 63 characters in a field of QVP_TEXT. */
static void Terminate(char *text, SIZE_T capacity) { text[capacity - 1] = 0; }

NTSTATUS VpControl(DEVICE_OBJECT *device, IRP *irp) {
  (void)device;
  IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(irp);
  void *buffer = irp->AssociatedIrp.SystemBuffer;
  const ULONG inSize = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
  VpPrinter *printer;
  KIRQL irql;
  /* Breaking out of the switch means a bad slot, size or code, and ends in
     STATUS_INVALID_PARAMETER. */
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case QVP_IOCTL_SETUP: {
      if ((printer = SlotOf(buffer, inSize, sizeof(QvpSetup))) == NULL) break;
      KeAcquireSpinLock(&g_vp.lock, &irql);
      printer->setup = *(const QvpSetup *)buffer;
      Terminate(printer->setup.instance, QVP_TEXT);
      Terminate(printer->setup.serial, QVP_TEXT);
      Terminate(printer->setup.deviceId, QVP_DEVICE_ID);
      KeReleaseSpinLock(&g_vp.lock, irql);
      return VpComplete(irp, STATUS_SUCCESS, 0);
    }
    case QVP_IOCTL_BEHAVIOUR:
      if ((printer = SlotOf(buffer, inSize, sizeof(QvpBehaviour))) == NULL) break;
      KeAcquireSpinLock(&g_vp.lock, &irql);
      printer->behaviour = *(const QvpBehaviour *)buffer;
      printer->answered = 0;
      KeReleaseSpinLock(&g_vp.lock, irql);
      return VpComplete(irp, STATUS_SUCCESS, 0);
    case QVP_IOCTL_PLUG: {
      if ((printer = SlotOf(buffer, inSize, sizeof(QvpPlug))) == NULL) break;
      QvpPlug plug = *(const QvpPlug *)buffer;
      Terminate(plug.instance, QVP_TEXT);
      KeAcquireSpinLock(&g_vp.lock, &irql);
      printer->wanted = plug.present != 0;
      /* Pulling a printer out leaves its instance alone, as the device still exists until the
         system removes it. */
      if (printer->wanted) {
        VpCopyAscii(printer->instance, QVP_TEXT, plug.instance[0] != 0 ? plug.instance : printer->setup.instance);
      }
      KeReleaseSpinLock(&g_vp.lock, irql);
      /* This only asks the system to query the bus again. The request completes before the printer
         has started or gone, which is why QvpPlugPrinter goes on to poll the counters. */
      VpInvalidateBus();
      return VpComplete(irp, STATUS_SUCCESS, 0);
    }
    case QVP_IOCTL_STATE:
      /* Buffered requests use one buffer for input and output, so the slot has to be read before
         the state overwrites it. The output size is checked because the state is far larger than
         the slot number. */
      if ((printer = SlotOf(buffer, inSize, sizeof(uint32_t))) == NULL || outSize < sizeof(QvpState)) break;
      KeAcquireSpinLock(&g_vp.lock, &irql);
      *(QvpState *)buffer = printer->state;
      KeReleaseSpinLock(&g_vp.lock, irql);
      return VpComplete(irp, STATUS_SUCCESS, sizeof(QvpState));
    case QVP_IOCTL_UNSOLICITED: {
      if ((printer = SlotOf(buffer, inSize, sizeof(QvpUnsolicited))) == NULL) break;
      const QvpUnsolicited *packet = buffer;
      /* A longer length is cut to the size of the data array: 600 becomes 512, so nothing past the
         record is read. */
      const ULONG length = packet->length <= QVP_ANSWER ? packet->length : QVP_ANSWER;
      KeAcquireSpinLock(&g_vp.lock, &irql);
      /* Without a device nothing is queued, and the request fails with
         STATUS_DEVICE_NOT_CONNECTED. */
      const BOOLEAN queued = printer->device != NULL &&
                             VpQueuePacket(printer, packet->flags, packet->command, packet->data, length, 0);
      KeReleaseSpinLock(&g_vp.lock, irql);
      /* Runs a delivery here rather than leaving the packet to the delivery thread's next pass. */
      VpDeliver();
      return VpComplete(irp, queued ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED, 0);
    }
    case QVP_IOCTL_CLEAR:
      if ((printer = SlotOf(buffer, inSize, sizeof(uint32_t))) == NULL) break;
      KeAcquireSpinLock(&g_vp.lock, &irql);
      {
        QvpState *s = &printer->state;
        const QvpState kept = *s;
        RtlZeroMemory(s, sizeof *s);
        /* The plug state and its counters survive, because a client waiting in QvpPlugPrinter
           compares them with earlier values. */
        s->present = kept.present;
        s->starts = kept.starts;
        s->removals = kept.removals;
        RtlCopyMemory(s->openNow, kept.openNow, sizeof s->openNow);
        /* The peak starts again from the handles open now: with 2 open and an earlier peak of 5,
           it becomes 2. */
        RtlCopyMemory(s->openMost, kept.openNow, sizeof s->openMost);
      }
      KeReleaseSpinLock(&g_vp.lock, irql);
      return VpComplete(irp, STATUS_SUCCESS, 0);
    default:
      break;
  }
  return VpComplete(irp, STATUS_INVALID_PARAMETER, 0);
}
