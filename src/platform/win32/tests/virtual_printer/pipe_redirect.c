/* The pipe-name redirect: an import-table entry of the module pointed at a
 * wrapper of CreateFileA (see pipe_redirect.h). */
#include "pipe_redirect.h"

#include <string.h>

#include "control.h"

/* Slots are handed out by g_openCount, which goes on counting after the array is full; later opens
   are counted but not kept. */
static QvpOpenRecord g_opens[QVP_OPEN_RECORDS];
static volatile LONG g_openCount;

/* The length test comes first so that the pointer never falls before the text. The comparison
   ignores case. */
static BOOL EndsWith(const char *text, const char *suffix) {
  const size_t n = strlen(text), m = strlen(suffix);
  return n >= m && lstrcmpiA(text + n - m, suffix) == 0;
}

/* "\\.\<base>_PIPE0n" for "<device>\PIPE0n": the device tells its pipes' base. */
static BOOL PipeDeviceName(const char *path, char *name, size_t capacity) {
  /* The caller has checked the suffix, so the subtraction cannot wrap. `n` is the position of the
     last backslash: what precedes it is the device path, what follows it the pipe's name. */
  char device[MAX_PATH];
  const size_t n = strlen(path) - strlen("\\PIPE00");
  if (n >= sizeof device) return FALSE;
  memcpy(device, path, n);
  device[n] = 0;
  /* Access 0 is enough to send the control request. The handle is needed only for that and is
     closed before the pipe itself is opened. */
  HANDLE handle = CreateFileA(device, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
  if (handle == INVALID_HANDLE_VALUE) return FALSE;
  char base[QVP_TEXT] = {0};
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(handle, QVP_IOCTL_PIPE_LINK, NULL, 0, base, sizeof base, &returned, NULL);
  /* Saved at once, because CloseHandle may change the last error. */
  const DWORD error = GetLastError();
  CloseHandle(handle);
  /* The additions need 12 bytes: 4 for the prefix, 1 for the underscore, 6 for PIPE00 and 1 for
     the terminator. The 16 covers them. */
  if (!ok || strlen(base) + 16 > capacity) {
    SetLastError(ok ? ERROR_BUFFER_OVERFLOW : error);
    return FALSE;
  }
  strcpy(name, "\\\\.\\");
  strcat(name, base);
  strcat(name, "_");
  strcat(name, path + n + 1); /* the pipe's name after the backslash */
  return TRUE;
}

static HANDLE WINAPI RedirectedCreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                           DWORD disposition, DWORD flags, HANDLE template_) {
  /* The interlocked increment gives concurrent opens different records. */
  const LONG index = InterlockedIncrement(&g_openCount) - 1;
  QvpOpenRecord *record = index < QVP_OPEN_RECORDS ? &g_opens[index] : NULL;
  const BOOL pipe = path != NULL && (EndsWith(path, "\\PIPE00") || EndsWith(path, "\\PIPE01"));
  if (record != NULL) {
    lstrcpynA(record->path, path != NULL ? path : "", sizeof record->path);
    record->access = access;
    record->share = share;
    record->disposition = disposition;
    record->flags = flags;
    record->security = security != NULL;
    record->template_ = template_ != NULL;
    record->redirected = pipe;
  }
  /* Stays invalid when PipeDeviceName fails, so the module sees an ordinary failed open. */
  HANDLE handle = INVALID_HANDLE_VALUE;
  char name[MAX_PATH];
  if (!pipe) {
    handle = CreateFileA(path, access, share, security, disposition, flags, template_);
  } else if (PipeDeviceName(path, name, sizeof name)) {
    handle = CreateFileA(name, access, share, security, disposition, flags, template_);
  }
  const DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (record != NULL) record->error = error;
  /* Writing the record must not disturb what the module reads next. A failed open gets its saved
     error back; after a success the last error stays as it is, since CreateFileA can report
     ERROR_ALREADY_EXISTS there. */
  SetLastError(error == 0 ? GetLastError() : error);
  return handle;
}

/* Walks the import tables of the image as loaded, where each RVA is simply added to the base. Only
   calls through this module's import slot are redirected; an address it gets from GetProcAddress
   is not. */
BOOL QvpRedirectPipes(HMODULE module) {
  BYTE *base = (BYTE *)module;
  if (base == NULL) return FALSE;
  const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
  const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY *imports = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports->VirtualAddress == 0) return FALSE;
  BOOL done = FALSE;
  for (const IMAGE_IMPORT_DESCRIPTOR *d = (const IMAGE_IMPORT_DESCRIPTOR *)(base + imports->VirtualAddress);
       d->Name != 0; ++d) {
    if (lstrcmpiA((const char *)(base + d->Name), "KERNEL32.dll") != 0 || d->OriginalFirstThunk == 0) continue;
    /* The loader overwrites FirstThunk with function addresses, so names are read from
       OriginalFirstThunk. The two arrays run in parallel and must advance together. */
    const IMAGE_THUNK_DATA *names = (const IMAGE_THUNK_DATA *)(base + d->OriginalFirstThunk);
    IMAGE_THUNK_DATA *slots = (IMAGE_THUNK_DATA *)(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      /* An import by ordinal has no name entry to follow. */
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const IMAGE_IMPORT_BY_NAME *byName = (const IMAGE_IMPORT_BY_NAME *)(base + names->u1.AddressOfData);
      if (strcmp((const char *)byName->Name, "CreateFileA") != 0) continue;
      DWORD old;
      /* The import slot may lie in a read-only page, so it is made writable for the one store and
         then given its old protection back. */
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) return FALSE;
      slots->u1.Function = (ULONG_PTR)&RedirectedCreateFileA;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      done = TRUE;
    }
  }
  return done;
}

LONG QvpOpenCount(void) { return g_openCount; }

/* After 1030 opens QvpOpenCount says 1030, but only indexes 0 to 1023 give a record; the rest give
   NULL. */
const QvpOpenRecord *QvpOpenAt(LONG index) {
  return index >= 0 && index < g_openCount && index < QVP_OPEN_RECORDS ? &g_opens[index] : NULL;
}

/* Only the count is reset. Records obtained earlier from QvpOpenAt are overwritten by later opens. */
void QvpClearOpens(void) { InterlockedExchange(&g_openCount, 0); }
