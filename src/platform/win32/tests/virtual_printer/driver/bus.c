/* Plug and play: the bus reports one device per plugged-in printer; each
 * printer device names itself as a USB printer, registers both interface
 * classes, writes the port-name values the printing class driver would
 * write, and makes its two pipe devices. */
#include "vp.h"

#include <initguid.h>

DEFINE_GUID(VP_GUID_USB_DEVICE, 0xa5dcbf10, 0x6530, 0x11d2, 0x90, 0x1f, 0x00, 0xc0, 0x4f, 0xb9, 0x51,
            0xed);
DEFINE_GUID(VP_GUID_USB_PRINTING, 0x28d78fad, 0x5a12, 0x11d1, 0xae, 0x5b, 0x00, 0x00, 0xf8, 0x03,
            0xa8, 0xc2);

#define VP_WIDE 512

/* The GUID in this path must stay the same as VP_GUID_USB_PRINTING, or the port values would land
   under another class's key. */
static const char kPrintingClassKey[] =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\"
    "{28d78fad-5a12-11d1-ae5b-0000f803a8c2}\\";

void VpInvalidateBus(void) {
  /* busBase is NULL until the system has called VpAddDevice. A printer plugged in before that is
     only marked as wanted, and BusPnp reports it once the bus starts. */
  if (g_vp.busBase != NULL) IoInvalidateDeviceRelations(g_vp.busBase, BusRelations);
}

/* Attaches the bus device on top of the root device. lower is where the bus passes its
   plug-and-play requests on; busBase is kept separately because IoInvalidateDeviceRelations wants
   the physical device at the bottom of the stack. */
NTSTATUS NTAPI VpAddDevice(DRIVER_OBJECT *driver, DEVICE_OBJECT *base) {
  DEVICE_OBJECT *bus;
  NTSTATUS status = IoCreateDevice(driver, sizeof(VpDevice), NULL, FILE_DEVICE_BUS_EXTENDER,
                                   FILE_DEVICE_SECURE_OPEN, FALSE, &bus);
  if (!NT_SUCCESS(status)) return status;
  VpDevice *ext = VpExt(bus);
  RtlZeroMemory(ext, sizeof *ext);
  ext->kind = VP_BUS;
  ext->lower = IoAttachDeviceToDeviceStack(bus, base);
  g_vp.bus = bus;
  g_vp.busBase = base;
  /* Cleared last, when the extension is filled in, because the dispatch routines choose their path
     by its kind. */
  bus->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

/* A wide copy of ASCII text in pool memory, for the answers to ID queries,
 * with a second terminator so that it also serves as a one-entry list. */
static WCHAR *PoolWide(const char *text) {
  const SIZE_T n = VpAsciiLength(text);
  WCHAR *wide = ExAllocatePool(PagedPool, (n + 2) * sizeof(WCHAR));
  if (wide == NULL) return NULL;
  for (SIZE_T i = 0; i < n; ++i) wide[i] = (WCHAR)(UCHAR)text[i];
  wide[n] = 0;
  wide[n + 1] = 0;
  return wide;
}

/* A list of IDs separated by '|' as a wide multi-string. */
static WCHAR *PoolWideList(const char *text) {
  WCHAR *wide = PoolWide(text);
  if (wide == NULL) return NULL;
  /* The loop tests the narrow text because the wide copy gains nulls on the way. "A|B" becomes A,
     null, B, null, null: two entries and the end of the list. */
  for (SIZE_T i = 0; text[i] != 0; ++i) {
    if (text[i] == '|') wide[i] = 0;
  }
  return wide;
}

/* Vendor 0x1234 and product 0xAB give "USB\VID_1234&PID_00AB". */
static void DeviceIdText(const VpPrinter *printer, char *text, SIZE_T capacity) {
  VpCopyAscii(text, capacity, "USB\\VID_");
  VpAppendHex4(text, capacity, printer->setup.vendor);
  VpAppendAscii(text, capacity, "&PID_");
  VpAppendHex4(text, capacity, printer->setup.product);
}

static NTSTATUS QueryId(VpPrinter *printer, IRP *irp) {
  IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(irp);
  char text[256];
  WCHAR *answer = NULL;
  DeviceIdText(printer, text, sizeof text);
  switch (stack->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
      answer = PoolWide(text);
      break;
    case BusQueryInstanceID:
      answer = PoolWide(printer->instance);
      break;
    case BusQueryHardwareIDs:
      answer = PoolWideList(text);
      break;
    case BusQueryCompatibleIDs:
      /* Ordered from the most to the least specific, as the system ranks compatible IDs by their
         position. */
      answer = PoolWideList("USB\\Class_07&SubClass_01&Prot_02|USB\\Class_07&SubClass_01|USB\\Class_07");
      break;
    default:
      /* A request that a bus driver doesn't handle is completed with the status it came with, so
         that the system can tell it was not answered. */
      return VpComplete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
  if (answer == NULL) return VpComplete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  /* The system now owns the pool buffer and frees it. */
  return VpComplete(irp, STATUS_SUCCESS, (ULONG_PTR)answer);
}

/* "Port Number" and "Base Name" in the printing interface's
 * "#\Device Parameters" key, written by the key's path. */
static void WritePortValues(VpPrinter *printer) {
  /* Index 1 is the printing interface, by the order of the classes in StartPrinter. */
  const UNICODE_STRING *link = &printer->links[1];
  WCHAR path[VP_WIDE];
  path[0] = 0;
  VpAppendWide(path, VP_WIDE, kPrintingClassKey);
  VpAppendWide(path, VP_WIDE, "##?#");
  SIZE_T at = 0;
  while (path[at] != 0) ++at;
  const SIZE_T skip = 4; /* the link's "\??\" */
  /* Length counts bytes, hence the division. The bound on at leaves room for the terminator. */
  for (SIZE_T i = skip; i < link->Length / sizeof(WCHAR) && at + 1 < VP_WIDE; ++i) path[at++] = link->Buffer[i];
  path[at] = 0;

  /* ZwCreateKey creates only the last part of a path, so each level is made in turn, starting with
     the interface's own key. Each round closes the handle of the one before; the handle of the
     deepest key is left for the values. */
  static const char *const levels[] = {"", "\\#", "\\Device Parameters"};
  HANDLE key = NULL;
  for (int i = 0; i < 3; ++i) {
    VpAppendWide(path, VP_WIDE, levels[i]);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    if (key != NULL) ZwClose(key);
    key = NULL;
    if (!NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, NULL, 0, NULL))) return;
  }
  UNICODE_STRING value;
  ULONG number = printer->setup.portNumber;
  RtlInitUnicodeString(&value, L"Port Number");
  ZwSetValueKey(key, &value, 0, REG_DWORD, &number, sizeof number);
  static const WCHAR base[] = L"USB";
  RtlInitUnicodeString(&value, L"Base Name");
  /* The size of a REG_SZ value includes its terminator: four wide characters, 8 bytes. */
  ZwSetValueKey(key, &value, 0, REG_SZ, (PVOID)base, sizeof base);
  ZwClose(key);
}

/* The pipe devices: "\Device\<base>_PIPE0n", linked as "\DosDevices\<base>_PIPE0n". */
static void PipeName(const VpPrinter *printer, ULONG pipe, const char *prefix, WCHAR *name) {
  name[0] = 0;
  VpAppendWide(name, VP_WIDE, prefix);
  VpAppendWide(name, VP_WIDE, printer->pipeBase);
  VpAppendWide(name, VP_WIDE, pipe == QVP_WRITE_PIPE ? "_PIPE00" : "_PIPE01");
}

/* Slot 1 in generation 2 gets the base "QenVP1g2" and so the pipes "QenVP1g2_PIPE00" and
   "QenVP1g2_PIPE01". The generation keeps the names of a printer plugged in again apart from those
   of old pipe devices, which live on while a handle to them is open. */
static void MakePipes(VpPrinter *printer, ULONG slot) {
  VpCopyAscii(printer->pipeBase, QVP_TEXT, "QenVP");
  VpAppendDecimal(printer->pipeBase, QVP_TEXT, slot);
  VpAppendAscii(printer->pipeBase, QVP_TEXT, "g");
  VpAppendDecimal(printer->pipeBase, QVP_TEXT, printer->generation);
  for (ULONG pipe = QVP_WRITE_PIPE; pipe <= QVP_READ_PIPE; ++pipe) {
    WCHAR deviceName[VP_WIDE], linkName[VP_WIDE];
    PipeName(printer, pipe, "\\Device\\", deviceName);
    PipeName(printer, pipe, "\\DosDevices\\", linkName);
    UNICODE_STRING device, link;
    RtlInitUnicodeString(&device, deviceName);
    RtlInitUnicodeString(&link, linkName);
    DEVICE_OBJECT *object = VpNewDevice(&device, 0, VP_PIPE, slot, pipe);
    if (object == NULL) continue;
    IoCreateSymbolicLink(&link, &device);
    /* The pipe numbers start at 1 because 0 is the control pipe, so the write pipe is entry 0 and
       the read pipe entry 1. */
    printer->pipes[pipe - 1] = object;
  }
}

static void DeletePipes(VpPrinter *printer) {
  for (ULONG pipe = QVP_WRITE_PIPE; pipe <= QVP_READ_PIPE; ++pipe) {
    if (printer->pipes[pipe - 1] == NULL) continue;
    WCHAR linkName[VP_WIDE];
    /* The link name is built again from pipeBase, so this has to run before MakePipes gives the
       printer a new base. */
    PipeName(printer, pipe, "\\DosDevices\\", linkName);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, linkName);
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(printer->pipes[pipe - 1]);
    printer->pipes[pipe - 1] = NULL;
  }
}

static NTSTATUS StartPrinter(VpPrinter *printer, ULONG slot, IRP *irp) {
  const GUID *classes[2] = {&VP_GUID_USB_DEVICE, &VP_GUID_USB_PRINTING};
  for (int i = 0; i < 2; ++i) {
    if (printer->links[i].Buffer == NULL &&
        !NT_SUCCESS(IoRegisterDeviceInterface(printer->device, classes[i], NULL, &printer->links[i]))) {
      /* A NULL Buffer marks an interface that isn't registered; the later steps and RemovePrinter
         skip it. */
      printer->links[i].Buffer = NULL;
    }
  }
  /* The port values and pipes must exist before the interfaces are enabled, since enabling
     announces the printer and a program may open it at once. */
  if (printer->links[1].Buffer != NULL) WritePortValues(printer);
  MakePipes(printer, slot);
  for (int i = 0; i < 2; ++i) {
    if (printer->links[i].Buffer != NULL) IoSetDeviceInterfaceState(&printer->links[i], TRUE);
  }
  KIRQL irql;
  KeAcquireSpinLock(&g_vp.lock, &irql);
  printer->state.present = 1;
  /* Counted after everything else, so that a client that sees the new start also finds the
     interfaces and pipes in place. */
  printer->state.starts++;
  KeReleaseSpinLock(&g_vp.lock, irql);
  return VpComplete(irp, STATUS_SUCCESS, 0);
}

/* Undoes StartPrinter: the interfaces are withdrawn first so that no new program finds the
   printer, then the pipes go and waiting reads are failed. */
static NTSTATUS RemovePrinter(VpPrinter *printer, IRP *irp) {
  for (int i = 0; i < 2; ++i) {
    if (printer->links[i].Buffer == NULL) continue;
    IoSetDeviceInterfaceState(&printer->links[i], FALSE);
    RtlFreeUnicodeString(&printer->links[i]);
    printer->links[i].Buffer = NULL;
  }
  DeletePipes(printer);
  VpFailReads(printer, STATUS_DEVICE_NOT_CONNECTED);
  DEVICE_OBJECT *device = printer->device;
  KIRQL irql;
  KeAcquireSpinLock(&g_vp.lock, &irql);
  VpDropChunks(printer);
  /* With device NULL, the next bus query for a wanted printer creates a fresh one. The local copy
     remains for the deletion, which comes after the request, itself addressed to that device, has
     been completed. */
  printer->device = NULL;
  printer->npaModeOn = FALSE;
  printer->state.present = 0;
  printer->state.removals++;
  KeReleaseSpinLock(&g_vp.lock, irql);
  VpComplete(irp, STATUS_SUCCESS, 0);
  IoDeleteDevice(device);
  return STATUS_SUCCESS;
}

static NTSTATUS PrinterPnp(DEVICE_OBJECT *device, IRP *irp) {
  const ULONG slot = VpExt(device)->slot;
  VpPrinter *printer = &g_vp.printers[slot];
  IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_QUERY_ID:
      return QueryId(printer, irp);
    case IRP_MN_QUERY_CAPABILITIES: {
      DEVICE_CAPABILITIES *caps = stack->Parameters.DeviceCapabilities.Capabilities;
      /* RawDeviceOK lets the device start with no function driver of its own. UniqueID makes the
         system use the instance ID as given, without a prefix from the parent, so the chosen
         instance appears unchanged in the device path. */
      caps->RawDeviceOK = 1;
      caps->UniqueID = 1;
      caps->Removable = 1;
      caps->SurpriseRemovalOK = 1;
      return VpComplete(irp, STATUS_SUCCESS, 0);
    }
    case IRP_MN_START_DEVICE:
      return StartPrinter(printer, slot, irp);
    /* Only acknowledged here; the teardown waits for the remove request that follows. */
    case IRP_MN_SURPRISE_REMOVAL:
      return VpComplete(irp, STATUS_SUCCESS, 0);
    case IRP_MN_REMOVE_DEVICE:
      return RemovePrinter(printer, irp);
    default:
      return VpComplete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
}

/* The printers the test has plugged in; a printer plugged in again after its
 * removal gets a new device (and so new interfaces and pipes). */
static NTSTATUS BusRelationsOf(IRP *irp) {
  /* DEVICE_RELATIONS already holds one entry, so the array has room for every slot. */
  DEVICE_RELATIONS *relations =
      ExAllocatePool(PagedPool, sizeof(DEVICE_RELATIONS) + QVP_MAX_PRINTERS * sizeof(DEVICE_OBJECT *));
  if (relations == NULL) return VpComplete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  relations->Count = 0;
  for (ULONG slot = 0; slot < QVP_MAX_PRINTERS; ++slot) {
    VpPrinter *printer = &g_vp.printers[slot];
    /* Leaving a device out of the list is what tells the system it is gone. Its object stays until
       the remove request arrives. */
    if (!printer->wanted) continue;
    if (printer->device == NULL) {
      printer->device = VpNewDevice(NULL, FILE_AUTOGENERATED_DEVICE_NAME, VP_PRINTER, slot, QVP_CONTROL_PIPE);
      if (printer->device == NULL) continue;
      printer->generation++;
    }
    /* The system drops one reference for each device reported, so every query has to take a new
       one, even for a device it already knows. */
    ObReferenceObject(printer->device);
    relations->Objects[relations->Count++] = printer->device;
  }
  /* The answer is stored before the request goes down, because the bus device sits above the root
     device and must not touch the request after passing it on. */
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = (ULONG_PTR)relations;
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(VpExt(g_vp.bus)->lower, irp);
}

static NTSTATUS BusPnp(DEVICE_OBJECT *device, IRP *irp) {
  IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS &&
      stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
    return BusRelationsOf(irp);
  }
  /* Remembered now, since the request and its stack location may be gone once IoCallDriver
     returns. */
  const BOOLEAN start = stack->MinorFunction == IRP_MN_START_DEVICE;
  if (start) irp->IoStatus.Status = STATUS_SUCCESS;
  IoSkipCurrentIrpStackLocation(irp);
  const NTSTATUS status = IoCallDriver(VpExt(device)->lower, irp);
  /* Printers plugged in before the bus was started are reported now. */
  if (start) VpInvalidateBus();
  return status;
}

NTSTATUS VpPnp(DEVICE_OBJECT *device, IRP *irp) {
  return VpExt(device)->kind == VP_BUS ? BusPnp(device, irp) : PrinterPnp(device, irp);
}
