/* For test builds of a host only: makes the real, unchanged QEN2KUSB.dll
 * reach the bulk pipes of the virtual USB printers under Wine 8.
 *
 * The module opens a printer's pipes as "<device interface path>\PIPE00" and
 * "...\PIPE01". Wine 8 cannot open a name below a device (it hands a device
 * object no rest of a name), so the virtual printers offer each pipe as a
 * device of its own. QvpRedirectPipes, called right after LoadLibrary, points
 * the module's import of KERNEL32!CreateFileA at a wrapper that maps exactly
 * those two suffixes to the printer's pipe devices and passes every other
 * name through unchanged. The DLL's file and code stay as they are; on
 * Windows with a real printer no redirect is needed or wanted.
 *
 * Every open through the wrapper is recorded with its arguments, so a test
 * can check what the module asked for. */
#ifndef QVP_PIPE_REDIRECT_H
#define QVP_PIPE_REDIRECT_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* TRUE when the module's CreateFileA import was found and redirected. */
BOOL QvpRedirectPipes(HMODULE module);

typedef struct QvpOpenRecord {
  char path[264];  /* as the module passed it (cut at 263 characters) */
  DWORD access, share, disposition, flags;
  BOOL security, template_; /* non-null security attributes / template */
  BOOL redirected;
  DWORD error; /* 0 when the open succeeded */
} QvpOpenRecord;

#define QVP_OPEN_RECORDS 1024
/* Opens recorded since the last QvpClearOpens (at most QVP_OPEN_RECORDS kept). */
LONG QvpOpenCount(void);
const QvpOpenRecord *QvpOpenAt(LONG index);
void QvpClearOpens(void);

#ifdef __cplusplus
}
#endif

#endif
