#include "frame/locks.h"

#include <atomic>
#include <memory>
#include <new>

#include "platform/kernel.h"

namespace qen {

namespace detail {

// The held-lock list of a thread lives in a small block that the thread claims
// when it records its first lock and gives back as soon as it holds none, so a
// thread that holds no module lock owns no block. The block is found through
// the module's own TLS index. Blocks come from a static pool first and from the
// heap when the pool is used up; heap blocks are reused by later threads and
// freed when tracking stops at process detach. A thread ended by force while it
// held a module lock keeps its block claimed: the blocks lost that way are at
// most one per such thread, and the heap ones are freed at detach too.
constexpr size_t kMaxHeld = 32;
constexpr size_t kPoolBlocks = 64;

struct HeldLocks {
  std::atomic<uint32_t> claimed;  // 0: free, 1: a thread's list
  HeldLocks* next;                // heap blocks: the block pushed before this one
  plat::Handle locks[kMaxHeld];
  size_t depth;     // entries in use
  size_t overflow;  // locks taken beyond the list's room (not tracked)
};

}  // namespace detail

namespace {

using detail::HeldLocks;
using detail::kMaxHeld;
using detail::kPoolBlocks;

// Zero-initialised before any code of the module runs.
HeldLocks g_pool[kPoolBlocks];
std::atomic<HeldLocks*> g_heapBlocks{nullptr};

// The TLS index, or kNoTlsIndex before attach and after detach.
std::atomic<uint32_t> g_tlsIndex{plat::kNoTlsIndex};

bool Usable(uint32_t index) { return index != plat::kNoTlsIndex; }

// Allocates the index if nobody has yet; two threads racing here keep one.
uint32_t IndexForRecording() {
  uint32_t index = g_tlsIndex.load(std::memory_order_acquire);
  if (index != plat::kNoTlsIndex) return index;
  const uint32_t mine = plat::AllocateTlsIndex();
  if (mine == plat::kNoTlsIndex) return plat::kNoTlsIndex;
  if (g_tlsIndex.compare_exchange_strong(index, mine, std::memory_order_acq_rel)) return mine;
  plat::FreeTlsIndex(mine);
  return index;
}

// The calling thread's block, or null. Allocates nothing.
HeldLocks* CurrentBlock(uint32_t* indexOut = nullptr) {
  const uint32_t index = g_tlsIndex.load(std::memory_order_acquire);
  if (indexOut != nullptr) *indexOut = index;
  if (!Usable(index)) return nullptr;
  return static_cast<HeldLocks*>(plat::GetTlsValue(index));
}

bool TryClaim(HeldLocks& block) {
  uint32_t expected = 0;
  return block.claimed.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                               std::memory_order_relaxed);
}

HeldLocks* ClaimBlock() {
  for (HeldLocks& block : g_pool) {
    if (TryClaim(block)) return &block;
  }
  for (HeldLocks* block = g_heapBlocks.load(std::memory_order_acquire); block != nullptr;
       block = block->next) {
    if (TryClaim(*block)) return block;
  }
  std::unique_ptr<HeldLocks> fresh(new (std::nothrow) HeldLocks{});
  if (!fresh) return nullptr;
  fresh->claimed.store(1, std::memory_order_relaxed);
  HeldLocks* head = g_heapBlocks.load(std::memory_order_relaxed);
  do {
    fresh->next = head;
  } while (!g_heapBlocks.compare_exchange_weak(head, fresh.get(), std::memory_order_release,
                                               std::memory_order_relaxed));
  return fresh.release();  // in the chain until detach
}

// The thread holds no tracked lock any more: the block goes back.
void GiveBackIfEmpty(HeldLocks* held, uint32_t index) {
  if (held->depth != 0 || held->overflow != 0) return;
  plat::SetTlsValue(index, nullptr);
  held->claimed.store(0, std::memory_order_release);
}

// Records the mutex in the calling thread's list: one TLS lookup, and one
// more call only when the thread claims its block. Returns the block, which
// the lock's release uses without looking it up again, or null when the lock
// is not tracked.
HeldLocks* Record(plat::Handle mutex) {
  uint32_t index = plat::kNoTlsIndex;
  HeldLocks* held = CurrentBlock(&index);
  if (held == nullptr) {
    index = IndexForRecording();
    if (!Usable(index)) return nullptr;  // no index: locks are not tracked
    held = ClaimBlock();
    if (held == nullptr) return nullptr;
    if (!plat::SetTlsValue(index, held)) {
      held->claimed.store(0, std::memory_order_release);
      return nullptr;
    }
  }
  if (held->depth < kMaxHeld) {
    held->locks[held->depth++] = mutex;
  } else {
    ++held->overflow;
  }
  return held;
}

// `held` is the block Record returned on this same thread: while the thread
// holds a tracked lock its block stays the one its TLS slot points to, so the
// release needs no lookup. Nothing is touched once tracking has stopped (the
// heap blocks are gone then).
void Forget(HeldLocks* held, plat::Handle mutex) {
  const uint32_t index = g_tlsIndex.load(std::memory_order_acquire);
  if (!Usable(index)) return;
  if (held->overflow > 0) {
    --held->overflow;
  } else {
    // Usually the newest entry; search downwards for releases out of order.
    for (size_t i = held->depth; i > 0; --i) {
      if (held->locks[i - 1] == mutex) {
        for (size_t j = i - 1; j + 1 < held->depth; ++j) held->locks[j] = held->locks[j + 1];
        --held->depth;
        break;
      }
    }
  }
  GiveBackIfEmpty(held, index);
}

}  // namespace

KernelMutex::KernelMutex() : handle_(plat::CreateMutexObject()) {}

KernelMutex::~KernelMutex() { plat::CloseAndForget(handle_); }

MutexLock::MutexLock(plat::Handle mutex, uint32_t timeoutMs) : mutex_(mutex) {
  waitResult_ = plat::WaitForObject(mutex, timeoutMs);
  held_ = waitResult_ == plat::kWaitSignalled || waitResult_ == plat::kWaitAbandoned;
  if (held_) tracked_ = Record(mutex_);
}

MutexLock::~MutexLock() { Release(); }

void MutexLock::Release() {
  if (!held_) return;
  held_ = false;
  if (tracked_ != nullptr) Forget(tracked_, mutex_);
  tracked_ = nullptr;
  plat::ReleaseMutexObject(mutex_);
}

size_t HeldLockDepth() {
  const HeldLocks* held = CurrentBlock();
  return held != nullptr ? held->depth : 0;
}

void ReleaseHeldLocksAbove(size_t depth) {
  uint32_t index = plat::kNoTlsIndex;
  HeldLocks* held = CurrentBlock(&index);
  if (held == nullptr) return;
  while (held->depth > depth) {
    plat::Handle mutex = held->locks[--held->depth];
    plat::ReleaseMutexObject(mutex);
  }
  held->overflow = 0;
  GiveBackIfEmpty(held, index);
}

size_t HeldLockBlocksInUse() {
  size_t count = 0;
  for (const HeldLocks& block : g_pool) count += block.claimed.load(std::memory_order_acquire);
  for (const HeldLocks* block = g_heapBlocks.load(std::memory_order_acquire); block != nullptr;
       block = block->next) {
    count += block->claimed.load(std::memory_order_acquire);
  }
  return count;
}

void StartHeldLockTracking() { IndexForRecording(); }

void StopHeldLockTracking() {
  const uint32_t index = g_tlsIndex.exchange(plat::kNoTlsIndex, std::memory_order_acq_rel);
  if (Usable(index)) plat::FreeTlsIndex(index);
  HeldLocks* block = g_heapBlocks.exchange(nullptr, std::memory_order_acq_rel);
  while (block != nullptr) {
    std::unique_ptr<HeldLocks> dropped(block);
    block = dropped->next;
  }
}

}  // namespace qen
