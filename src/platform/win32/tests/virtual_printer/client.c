/* Installing the virtual printers' driver and driving its control device. */
#include "client.h"

#include <setupapi.h>
#include <string.h>

static const GUID kSystemClass = {0x4d36e97d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

static DWORD CreateDriverService(const char *image) {
  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
  if (manager == NULL) return GetLastError();
  SC_HANDLE service = CreateServiceA(manager, QVP_SERVICE_NAME, QVP_SERVICE_NAME, SERVICE_ALL_ACCESS,
                                     SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                     image, NULL, NULL, NULL, NULL, NULL);
  DWORD error = 0;
  if (service == NULL) {
    error = GetLastError();
    /* A service left by an earlier installation counts as success and keeps the settings it has. */
    if (error == ERROR_SERVICE_EXISTS) error = 0;
  } else {
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return error;
}

/* The bus's root device, served by the driver: the system loads the driver
 * for it and hands it the device. */
static DWORD RegisterBusDevice(void) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(&kSystemClass, NULL);
  if (set == INVALID_HANDLE_VALUE) return GetLastError();
  SP_DEVINFO_DATA device;
  memset(&device, 0, sizeof device);
  device.cbSize = sizeof device;
  DWORD error = 0;
  /* A hardware ID property is a multi-string, so it ends in two null characters: the written one
     and the literal's own. sizeof counts both. */
  static const char hardwareId[] = "ROOT\\QENVPBUS\0";
  if (!SetupDiCreateDeviceInfoA(set, QVP_BUS_INSTANCE, &kSystemClass, NULL, NULL, 0, &device)) {
    error = GetLastError();
    /* The device survives from an earlier run; its properties are left as they were. */
    if (error == ERROR_DEVINST_ALREADY_EXISTS) error = 0;
  } else if (!SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, (const BYTE *)hardwareId,
                                                sizeof hardwareId) ||
             !SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_SERVICE, (const BYTE *)QVP_SERVICE_NAME,
                                                sizeof QVP_SERVICE_NAME) ||
             !SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device)) {
    error = GetLastError();
  }
  SetupDiDestroyDeviceInfoList(set);
  return error;
}

static DWORD StartDriverService(void) {
  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
  if (manager == NULL) return GetLastError();
  SC_HANDLE service = OpenServiceA(manager, QVP_SERVICE_NAME, SERVICE_ALL_ACCESS);
  DWORD error = 0;
  if (service == NULL || !StartServiceA(service, 0, NULL)) {
    error = GetLastError();
    /* Registering the bus device may already have made the system load the driver, so finding it
       running is success too. */
    if (error == ERROR_SERVICE_ALREADY_RUNNING) error = 0;
  }
  if (service != NULL) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return error;
}

/* The order matters: the service names the copied file, the root device names the service, and the
   start needs both the file and the service. The first step that fails ends the work, and its
   error is returned; steps already done are not undone. */
DWORD QvpInstall(const char *driverFile) {
  char image[MAX_PATH];
  const UINT n = GetSystemDirectoryA(image, sizeof image);
  /* n leaves out the terminator. The suffix takes 25 characters and a null, so the margin of 32 is
     enough: with a MAX_PATH of 260, a directory of up to 227 characters is accepted. A failed call
     (n of 0) gives the same error. */
  if (n == 0 || n + 32 >= sizeof image) return ERROR_BUFFER_OVERFLOW;
  strcat(image, "\\drivers\\qenvprinters.sys");
  if (!CopyFileA(driverFile, image, FALSE)) return GetLastError();
  DWORD error = CreateDriverService(image);
  if (error == 0) error = RegisterBusDevice();
  if (error == 0) error = StartDriverService();
  return error;
}

HANDLE QvpOpenControl(void) {
  return CreateFileA(QVP_CONTROL_LINK, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
}

static BOOL Ask(HANDLE control, DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize) {
  /* With no OVERLAPPED, DeviceIoControl must be given a place for the byte count, even though
     callers learn only whether the request succeeded. */
  DWORD returned = 0;
  return DeviceIoControl(control, code, (void *)in, inSize, out, outSize, &returned, NULL);
}

BOOL QvpSetPrinter(HANDLE control, const QvpSetup *setup) {
  return Ask(control, QVP_IOCTL_SETUP, setup, sizeof *setup, NULL, 0);
}

BOOL QvpSetBehaviour(HANDLE control, const QvpBehaviour *behaviour) {
  return Ask(control, QVP_IOCTL_BEHAVIOUR, behaviour, sizeof *behaviour, NULL, 0);
}

BOOL QvpSendUnsolicited(HANDLE control, const QvpUnsolicited *packet) {
  return Ask(control, QVP_IOCTL_UNSOLICITED, packet, sizeof *packet, NULL, 0);
}

BOOL QvpReadState(HANDLE control, uint32_t slot, QvpState *state) {
  return Ask(control, QVP_IOCTL_STATE, &slot, sizeof slot, state, sizeof *state);
}

BOOL QvpClear(HANDLE control, uint32_t slot) { return Ask(control, QVP_IOCTL_CLEAR, &slot, sizeof slot, NULL, 0); }

BOOL QvpPlugPrinter(HANDLE control, uint32_t slot, BOOL present, const char *instance, DWORD waitMs) {
  QvpState before, now;
  /* The counters are read before the request goes out, so that a start or removal that happens at
     once is still seen as a change. */
  if (!QvpReadState(control, slot, &before)) return FALSE;
  QvpPlug plug;
  memset(&plug, 0, sizeof plug);
  plug.slot = slot;
  plug.present = present ? 1 : 0;
  /* lstrcpynA cuts the text to 63 characters and terminates it. Without an instance the zeroed
     field stays empty, and the driver takes the one from the setup. */
  if (instance != NULL) lstrcpynA(plug.instance, instance, sizeof plug.instance);
  if (!Ask(control, QVP_IOCTL_PLUG, &plug, sizeof plug, NULL, 0)) return FALSE;
  /* The system starts and removes devices on a thread of its own; the driver
   * counts each start and removal. */
  const DWORD start = GetTickCount();
  for (;;) {
    if (!QvpReadState(control, slot, &now)) return FALSE;
    /* A plug-in needs a new start: with 2 starts before, it waits for 3. A removal is also done
       when the printer is simply not present, so pulling out an absent one returns at once. */
    if (present ? now.starts > before.starts : (now.removals > before.removals || !now.present)) return TRUE;
    /* The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 it is
       32 ms. The state is checked before the time, so even a waitMs of 0 gets one look. */
    if (GetTickCount() - start > waitMs) return FALSE;
    Sleep(10);
  }
}
