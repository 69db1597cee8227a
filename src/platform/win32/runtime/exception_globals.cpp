/*
 * Gives each thread its own exception-handling state through a TLS slot, without locks. A thread's
 * first request claims a record, from a fixed pool if one is free and otherwise from a chain of
 * heap records, and stores it in the slot; later requests read it back. Giving it back frees the
 * record for another thread. Ending releases the index and the heap chain, so no thread may still
 * use a heap record by then. Calls that can get no record of their own share one fallback.
 */
#include "platform/win32/runtime/exception_globals.h"

#include <windows.h>

namespace qenrt {

namespace {

struct Record {
  ExceptionGlobals globals;
  volatile LONG claimed;  // 0 free, 1 a thread's
  Record* next;           // heap records: the one pushed before
};

constexpr size_t kPoolRecords = 32;

// Zero-initialised before any code of the DLL runs.
Record g_pool[kPoolRecords];
Record* volatile g_heapRecords = nullptr;
Record g_afterEnd;  // shared by calls after EndExceptionGlobals

// Two values at the very top of the DWORD range stand for states of g_index, so a single
// interlocked variable holds both the state and the index.
constexpr LONG kIndexNotMade = static_cast<LONG>(TLS_OUT_OF_INDEXES);
constexpr LONG kIndexEnded = static_cast<LONG>(TLS_OUT_OF_INDEXES - 1);
volatile LONG g_index = kIndexNotMade;

// The index, made by the first caller; two callers racing keep one.
LONG Index() {
  // Exchanging 0 for 0 never changes the value; it serves as an atomic read.
  const LONG seen = InterlockedCompareExchange(&g_index, 0, 0);
  if (seen != kIndexNotMade) return seen;
  const DWORD mine = TlsAlloc();
  if (mine == TLS_OUT_OF_INDEXES) return kIndexNotMade;
  // Only one caller can replace kIndexNotMade. A loser frees its own index and uses what it found,
  // which may be kIndexEnded.
  const LONG before = InterlockedCompareExchange(&g_index, static_cast<LONG>(mine), kIndexNotMade);
  if (before == kIndexNotMade) return static_cast<LONG>(mine);
  TlsFree(mine);
  return before;
}

bool Claim(Record& record) { return InterlockedCompareExchange(&record.claimed, 1, 0) == 0; }

void Clear(Record& record) {
  record.globals.caughtExceptions = nullptr;
  record.globals.uncaughtExceptions = 0;
}

Record* ClaimRecord() {
  for (Record& record : g_pool) {
    if (Claim(record)) return &record;
  }
  // Heap records stay linked after being given back, so this walk reuses them before allocating
  // more.
  for (Record* record = g_heapRecords; record != nullptr; record = record->next) {
    if (Claim(*record)) return record;
  }
  auto* fresh = static_cast<Record*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Record)));
  if (fresh == nullptr) return nullptr;
  // Set before the record is linked, or another thread could claim it as soon as it appears in the
  // chain.
  fresh->claimed = 1;
  for (;;) {
    Record* head = g_heapRecords;
    fresh->next = head;
    if (InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&g_heapRecords), fresh,
                                          head) == head) {
      return fresh;  // in the chain until EndExceptionGlobals
    }
  }
}

// Reads the slot without changing the thread's last-error value, which the
// code around a throw may still look at.
void* SlotValue(DWORD index) {
  const DWORD error = GetLastError();
  void* value = TlsGetValue(index);
  SetLastError(error);
  return value;
}

}  // namespace

ExceptionGlobals* ThreadExceptionGlobals() {
  const LONG index = Index();
  if (index == kIndexEnded || index == kIndexNotMade) return &g_afterEnd.globals;
  if (auto* mine = static_cast<Record*>(SlotValue(static_cast<DWORD>(index)))) {
    return &mine->globals;
  }
  Record* record = ClaimRecord();
  if (record == nullptr) return &g_afterEnd.globals;
  // A reused record still holds what its previous thread left.
  Clear(*record);
  const DWORD error = GetLastError();
  if (!TlsSetValue(static_cast<DWORD>(index), record)) {
    InterlockedExchange(&record->claimed, 0);
    SetLastError(error);
    return &g_afterEnd.globals;
  }
  SetLastError(error);
  return &record->globals;
}

void GiveBackThreadExceptionGlobals() {
  const LONG index = InterlockedCompareExchange(&g_index, 0, 0);
  if (index == kIndexEnded || index == kIndexNotMade) return;
  auto* mine = static_cast<Record*>(SlotValue(static_cast<DWORD>(index)));
  if (mine == nullptr) return;
  // The slot is emptied before the claim is dropped; otherwise this thread could still reach a
  // record that another has taken.
  TlsSetValue(static_cast<DWORD>(index), nullptr);
  InterlockedExchange(&mine->claimed, 0);
}

void EndExceptionGlobals() {
  // The exchange lets one caller alone see the real index, so a repeated call does not free it
  // twice.
  const LONG index = InterlockedExchange(&g_index, kIndexEnded);
  if (index != kIndexEnded && index != kIndexNotMade) TlsFree(static_cast<DWORD>(index));
  Record* record = static_cast<Record*>(
      InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&g_heapRecords), nullptr));
  while (record != nullptr) {
    Record* next = record->next;
    HeapFree(GetProcessHeap(), 0, record);
    record = next;
  }
}

// Counts claimed records in pool and chain, not the fallback. It takes no lock, so the number is
// exact only while no thread claims or gives back.
size_t ExceptionGlobalsInUse() {
  size_t count = 0;
  for (const Record& record : g_pool) count += record.claimed != 0;
  for (const Record* record = g_heapRecords; record != nullptr; record = record->next) {
    count += record->claimed != 0;
  }
  return count;
}

}  // namespace qenrt
