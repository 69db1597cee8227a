/*
 * Decides whether a lock word's holder is gone by opening the thread by its id and polling the
 * handle without waiting.
 */
#include "platform/win32/runtime/owner_thread.h"

namespace qenrt {

bool ThreadHasEnded(LONG ownerWord) {
  HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, static_cast<DWORD>(ownerWord));
  if (thread == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such thread
  const bool ended = WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
  CloseHandle(thread);
  return ended;
}

}  // namespace qenrt
