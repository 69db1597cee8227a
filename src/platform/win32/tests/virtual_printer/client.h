/* The programs' side of the virtual USB printers: installing the driver
 * into a Wine prefix and talking to its control device. Plain C, for the
 * scenario test, the command-line tool and host developers' own tests. */
#ifndef QVP_CLIENT_H
#define QVP_CLIENT_H

#include <windows.h>

#include "control.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the driver file into the system's drivers folder, creates and
 * starts its service and the root device of its bus. 0 on success, else a
 * Windows error code. */
DWORD QvpInstall(const char *driverFile);

/* The control device; INVALID_HANDLE_VALUE when the driver is not running. */
HANDLE QvpOpenControl(void);
BOOL QvpSetPrinter(HANDLE control, const QvpSetup *setup);
BOOL QvpSetBehaviour(HANDLE control, const QvpBehaviour *behaviour);
BOOL QvpSendUnsolicited(HANDLE control, const QvpUnsolicited *packet);
BOOL QvpReadState(HANDLE control, uint32_t slot, QvpState *state);
BOOL QvpClear(HANDLE control, uint32_t slot);
/* Plugs a printer in (under `instance`, or its setup's when NULL or empty)
 * or pulls it out, and waits until the system has started or removed its
 * device (at most `waitMs`). */
BOOL QvpPlugPrinter(HANDLE control, uint32_t slot, BOOL present, const char *instance, DWORD waitMs);

#ifdef __cplusplus
}
#endif

#endif
