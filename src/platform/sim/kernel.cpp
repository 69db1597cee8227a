// Kernel objects with the semantics of Windows: recursive mutexes that become
// abandoned when their owner ends, semaphores with a maximum, manual- and
// auto-reset events, threads whose handle is signalled when they end, forced
// thread ends, completion routines run in alertable waits, thread-local
// storage indexes (as few as Windows has, so a module that leaks one per load
// runs out), and the per-thread last-error value.
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>

#include "platform/kernel.h"
#include "platform/sim/fault_injection.h"
#include "platform/sim/internal.h"
#include "platform/sim/kernel_wait.h"

namespace sim::detail {

namespace {

thread_local uint32_t t_lastError = 0;
thread_local int t_noCheckpointDepth = 0;

// Threads that were still running their start routine when another thread
// ended them by force, since the last reset.
std::atomic<size_t> g_forcedEnds{0};

// Thread ids are multiples of 4 like handles, from their own counter.
std::atomic<uint32_t> g_nextThreadId{0x1000};
std::atomic<size_t> g_liveThreads{0};

void AbandonOwned(ThreadState& thread, std::vector<std::weak_ptr<Object>> owned);

// Marks the thread ended, so that no device writes its memory and nothing is
// queued to it any more, and lets go of the mutexes it still owns.
void EndThreadState(ThreadState& state) {
  std::vector<std::weak_ptr<Object>> owned;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.ended = true;
    owned.swap(state.ownedMutexes);
    dropped.swap(state.apcs);
  }
  AbandonOwned(state, std::move(owned));
}

// The calling thread's state. Host threads (not started by StartThread) get
// theirs at first use; when such a thread ends, its mutexes become abandoned.
struct ThreadSlot {
  std::shared_ptr<ThreadState> state;
  ~ThreadSlot() {
    if (state) EndThreadState(*state);
  }
};

thread_local ThreadSlot t_slot;

std::shared_ptr<ThreadState> NewThreadState() {
  auto state = std::make_shared<ThreadState>();
  state->id = g_nextThreadId.fetch_add(4);
  return state;
}

[[noreturn]] void JumpToStart(ThreadState& self, uint32_t exitCode) {
  self.exitCode = exitCode;
  siglongjmp(self.startFrame, 1);
}

// ---------------------------------------------------------------- objects

class MutexObject : public Object {
 public:
  MutexObject() : Object(Kind::Mutex) {}
  bool Waitable() const override { return true; }
  bool Signalled(const ThreadState& waiter) const override {
    return owner_ == 0 || owner_ == waiter.id;
  }
  uint32_t Acquire(ThreadState& waiter) override {
    if (owner_ == waiter.id) {
      ++recursion_;
      return plat::kWaitSignalled;
    }
    owner_ = waiter.id;
    recursion_ = 1;
    {
      std::lock_guard<std::mutex> guard(waiter.lock);
      waiter.ownedMutexes.push_back(weak_from_this());
    }
    if (abandoned_) {
      abandoned_ = false;
      return plat::kWaitAbandoned;
    }
    return plat::kWaitSignalled;
  }
  // Object's lock held.
  bool Release(ThreadState& self) {
    if (owner_ != self.id) return false;
    if (--recursion_ == 0) {
      owner_ = 0;
      {
        std::lock_guard<std::mutex> guard(self.lock);
        auto& owned = self.ownedMutexes;
        owned.erase(std::remove_if(owned.begin(), owned.end(),
                                   [&](const std::weak_ptr<Object>& w) {
                                     auto s = w.lock();
                                     return !s || s.get() == this;
                                   }),
                    owned.end());
      }
      SatisfyWaitsLocked(*this);
    }
    return true;
  }
  // Its owner ended without releasing it. Object's lock held.
  void Abandon(const ThreadState& owner) {
    if (owner_ != owner.id) return;
    owner_ = 0;
    recursion_ = 0;
    abandoned_ = true;
    SatisfyWaitsLocked(*this);
  }

 private:
  uint32_t owner_ = 0;  // thread id, 0 = free
  uint32_t recursion_ = 0;
  bool abandoned_ = false;
};

// Every mutex the ended thread still owned becomes abandoned, and the next
// waiter gets it with kWaitAbandoned.
void AbandonOwned(ThreadState& thread, std::vector<std::weak_ptr<Object>> owned) {
  for (auto& weak : owned) {
    if (std::shared_ptr<Object> m = weak.lock()) {
      std::lock_guard<std::mutex> guard(m->lock);
      static_cast<MutexObject&>(*m).Abandon(thread);
    }
  }
}

class SemaphoreObject : public Object {
 public:
  SemaphoreObject(int32_t initial, int32_t maximum)
      : Object(Kind::Semaphore), count_(initial), maximum_(maximum) {}
  bool Waitable() const override { return true; }
  bool Signalled(const ThreadState&) const override { return count_ > 0; }
  uint32_t Acquire(ThreadState&) override {
    --count_;
    return plat::kWaitSignalled;
  }
  // Object's lock held. A release beyond the maximum changes nothing.
  bool Release(int32_t count) {
    if (count > maximum_ - count_) return false;
    count_ += count;
    SatisfyWaitsLocked(*this);
    return true;
  }

 private:
  int32_t count_;
  int32_t maximum_;
};

class EventObject : public Object {
 public:
  EventObject(bool manualReset, bool signalled)
      : Object(Kind::Event), manualReset_(manualReset), signalled_(signalled) {}
  bool Waitable() const override { return true; }
  bool Signalled(const ThreadState&) const override { return signalled_; }
  uint32_t Acquire(ThreadState&) override {
    if (!manualReset_) signalled_ = false;
    return plat::kWaitSignalled;
  }
  // Object's lock held.
  void Set(bool signalled) {
    signalled_ = signalled;
    if (signalled) SatisfyWaitsLocked(*this);
  }

 private:
  bool manualReset_;
  bool signalled_;
};

// The base address of the mapped file that holds this code, or null.
const void* MappedFileOf(plat::ThreadProc proc) {
  Dl_info info{};
  return dladdr(reinterpret_cast<void*>(proc), &info) != 0 ? info.dli_fbase : nullptr;
}

class ThreadObject : public Object {
 public:
  ThreadObject(plat::ThreadProc proc, void* argument, bool suspended)
      : Object(Kind::Thread), state(NewThreadState()), proc(proc), argument(argument),
        startFile(MappedFileOf(proc)), suspended(suspended) {
    state->started = true;
  }
  bool Waitable() const override { return true; }
  bool Signalled(const ThreadState&) const override { return ended; }

  const std::shared_ptr<ThreadState> state;
  const plat::ThreadProc proc;
  void* const argument;
  const void* const startFile;  // where the start routine's code is mapped
  bool suspended;  // lock
  bool ended = false;  // lock
  uint32_t exitCode = plat::kStillActive;  // lock

  // Object's lock held.
  void End(uint32_t code) {
    exitCode = code;
    ended = true;
    SatisfyWaitsLocked(*this);
  }
};

// Threads started through StartThread that have not ended. Taken before a
// thread object's lock.
struct Running {
  std::mutex lock;
  std::vector<std::weak_ptr<ThreadObject>> threads;
};

Running& RunningThreads() {
  static auto* running = new Running;  // never destroyed: threads may outlive exit
  return *running;
}

constexpr uint32_t kThreadAttach = 2;
constexpr uint32_t kThreadDetach = 3;

// Runs in the new thread: waits to be resumed and for the loader's
// thread-attach step, then runs the procedure.
void RunThreadBody(ThreadObject& thread) {
  {
    std::unique_lock<std::mutex> lock(thread.lock);
    BlockUntil(lock, *thread.state, kNoDeadline, false, [&] { return !thread.suspended; });
  }
  Checkpoint();  // ended while still suspended
  RunThreadNotifications(*thread.state, kThreadAttach);
  Checkpoint();  // ended while it waited for the loader lock
  thread.state->ranStartRoutine = true;
  thread.state->exitCode = thread.proc(thread.argument);
}

// The thread has ended: nothing of the module runs on it any more. Its mutexes
// are abandoned and its handle becomes signalled.
void FinishThread(ThreadObject& thread) {
  ThreadState& state = *thread.state;
  EndThreadState(state);
  if (state.cutByForce && state.ranStartRoutine) g_forcedEnds.fetch_add(1);
  {
    Running& running = RunningThreads();
    std::lock_guard<std::mutex> guard(running.lock);
    auto& threads = running.threads;
    threads.erase(std::remove_if(threads.begin(), threads.end(),
                                 [&](const std::weak_ptr<ThreadObject>& w) {
                                   auto t = w.lock();
                                   return !t || t.get() == &thread;
                                 }),
                  threads.end());
  }
  uint32_t code;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    // A thread asked to end that got out by itself still reports the code it was given.
    code = state.terminateRequested.load() ? state.terminateCode : state.exitCode;
  }
  g_liveThreads.fetch_sub(1);
  std::lock_guard<std::mutex> guard(thread.lock);
  thread.End(code);
}

void* ThreadStart(void* parameter) {
  std::shared_ptr<ThreadObject> thread;
  {
    std::unique_ptr<std::shared_ptr<ThreadObject>> handOver(
        static_cast<std::shared_ptr<ThreadObject>*>(parameter));
    thread = std::move(*handOver);
  }
  ThreadState& state = *thread->state;
  t_slot.state = thread->state;
  state.frameLive = true;
  // A forced end or EndCurrentThread jumps back here; the frames in between
  // are dropped without running their destructors, as on Windows.
  if (sigsetjmp(state.startFrame, 1) == 0) RunThreadBody(*thread);
  state.frameLive = false;
  t_noCheckpointDepth = 0;
  ResetFaultChain();
  state.runningApc = nullptr;
  // A thread that got to its own end tells the loaded modules, under the
  // loader lock, before its handle is signalled; one ended by force does not.
  if (!state.cutByForce) RunThreadNotifications(state, kThreadDetach);
  FinishThread(*thread);
  return nullptr;
}

thread_local uint64_t t_timedOutWaitMs = 0;

uint32_t WaitImpl(plat::Handle handle, uint32_t milliseconds, bool alertable, bool* apcPending) {
  std::shared_ptr<Object> object = LookupHandle(handle);
  if (!object || !object->Waitable()) {
    SetError(plat::err::kInvalidHandle);
    return plat::kWaitFailed;
  }
  ThreadState& self = CurrentThread();
  const int64_t deadline = DeadlineAfterMs(milliseconds);
  uint32_t result = plat::kWaitFailed;
  switch (WaitOnObject(*object, self, deadline, alertable, &result)) {
    case Block::Ready:
      return result;
    case Block::TimedOut:
      t_timedOutWaitMs += milliseconds;
      return plat::kWaitTimedOut;
    case Block::ApcPending:
      *apcPending = true;
      return plat::kWaitIoCompletion;
    case Block::Terminated:
      break;
  }
  return plat::kWaitFailed;
}

// Thread-local storage indexes of the process, as many as Windows gives (64 +
// 1024). Each allocation of an index gets a new number, so values stored under
// an earlier allocation read as null, as Windows clears them at the free.
// Lookups read the allocation numbers without a lock; allocations and frees
// take the indexes' own lock.
constexpr uint32_t kTlsIndexes = 1088;
struct TlsIndexes {
  std::mutex lock;
  std::atomic<uint64_t> allocation[kTlsIndexes] = {};  // 0: free
  uint64_t next = 1;                                   // lock
};

TlsIndexes& TheTlsIndexes() {
  static TlsIndexes* indexes = new TlsIndexes;  // never destroyed: threads may outlive exit
  return *indexes;
}

// The allocation number of an index in use, else 0.
uint64_t TlsAllocation(uint32_t index) {
  return index < kTlsIndexes ? TheTlsIndexes().allocation[index].load(std::memory_order_acquire)
                             : 0;
}

plat::Handle Created(Kind kind, std::shared_ptr<Object> object) {
  plat::Handle handle = InsertHandle(std::move(object));
  SetError(plat::err::kSuccess);
  return handle;
}

bool CreationRefused(Kind kind) {
  uint32_t error = 0;
  if (!TakeCreationFailure(kind, &error)) return false;
  SetError(error);
  return true;
}

}  // namespace

ThreadState& CurrentThread() {
  if (!t_slot.state) t_slot.state = NewThreadState();
  return *t_slot.state;
}

std::shared_ptr<ThreadState> CurrentThreadShared() {
  CurrentThread();
  return t_slot.state;
}

NoCheckpointScope::NoCheckpointScope() { ++t_noCheckpointDepth; }
NoCheckpointScope::~NoCheckpointScope() { --t_noCheckpointDepth; }

void Checkpoint() {
  ThreadState* self = t_slot.state.get();
  if (self == nullptr || !self->frameLive || !self->terminateRequested.load()) return;
  if (t_noCheckpointDepth > 0) return;
  uint32_t code;
  {
    std::lock_guard<std::mutex> guard(self->lock);
    code = self->terminateCode;
  }
  self->cutByForce = true;
  JumpToStart(*self, code);
}

void QueueApcLocked(ThreadState& thread, std::function<void()> routine) {
  if (thread.ended) return;
  thread.apcs.push_back(std::move(routine));
  Unpark(thread);
}

void QueueApc(const std::shared_ptr<ThreadState>& thread, std::function<void()> routine) {
  std::lock_guard<std::mutex> guard(thread->lock);
  QueueApcLocked(*thread, std::move(routine));
}

bool HasPendingApcs(ThreadState& thread) {
  std::lock_guard<std::mutex> guard(thread.lock);
  return !thread.apcs.empty();
}

void RunPendingApcs() {
  ThreadState& self = CurrentThread();
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(self.lock);
      if (self.apcs.empty()) return;
      self.runningApc = std::move(self.apcs.front());
      self.apcs.pop_front();
    }
    // Kept in the thread's state, not on this frame, so that a forced end
    // inside the routine leaves nothing of ours behind.
    self.runningApc();
    self.runningApc = nullptr;
  }
}

void SetError(uint32_t code) { t_lastError = code; }

size_t UnendedThreadsStartedIn(const void* base) {
  Running& running = RunningThreads();
  std::lock_guard<std::mutex> guard(running.lock);
  size_t count = 0;
  for (const auto& weak : running.threads) {
    auto thread = weak.lock();
    if (!thread || thread->startFile != base) continue;
    std::lock_guard<std::mutex> threadGuard(thread->lock);
    if (!thread->ended) ++count;
  }
  return count;
}

// Forced ends still to fail (sim::FailThreadTerminations).
std::atomic<int> g_failingTerminations{0};

void ClearTerminationFailures() {
  g_failingTerminations.store(0);
  g_forcedEnds.store(0);
}

// Takes one injected failure of a forced end, if any is left.
bool TakeTerminationFailure() {
  int left = g_failingTerminations.load();
  while (left > 0 && !g_failingTerminations.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

}  // namespace sim::detail

namespace sim {

size_t LiveThreadCount() { return detail::g_liveThreads.load(); }

uint64_t TimedOutWaitMsOfThisThread() { return detail::t_timedOutWaitMs; }

size_t ForcedThreadEndCount() { return detail::g_forcedEnds.load(); }

void FailThreadTerminations(int count) { detail::g_failingTerminations.store(count); }

}  // namespace sim

namespace plat {

using namespace sim::detail;
using sim::Kind;

Handle CreateMutexObject() {
  Checkpoint();
  if (CreationRefused(Kind::Mutex)) return nullptr;
  return Created(Kind::Mutex, std::make_shared<MutexObject>());
}

Handle CreateSemaphoreObject(int32_t initial, int32_t maximum) {
  Checkpoint();
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetError(err::kInvalidParameter);
    return nullptr;
  }
  if (CreationRefused(Kind::Semaphore)) return nullptr;
  return Created(Kind::Semaphore, std::make_shared<SemaphoreObject>(initial, maximum));
}

Handle CreateEventObject(bool manualReset, bool signalled) {
  Checkpoint();
  if (CreationRefused(Kind::Event)) return nullptr;
  return Created(Kind::Event, std::make_shared<EventObject>(manualReset, signalled));
}

bool ReleaseMutexObject(Handle mutex) {
  Checkpoint();
  auto m = LookupAs<MutexObject>(mutex, Kind::Mutex);
  if (!m) {
    SetError(err::kInvalidHandle);
    return false;
  }
  ThreadState& self = CurrentThread();
  {
    std::lock_guard<std::mutex> guard(m->lock);
    if (!m->Release(self)) {
      SetError(err::kNotOwner);
      return false;
    }
  }
  return true;
}

bool ReleaseSemaphoreObject(Handle semaphore, int32_t count) {
  Checkpoint();
  auto s = LookupAs<SemaphoreObject>(semaphore, Kind::Semaphore);
  if (!s) {
    SetError(err::kInvalidHandle);
    return false;
  }
  if (count <= 0) {
    SetError(err::kInvalidParameter);
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(s->lock);
    if (!s->Release(count)) {
      SetError(err::kTooManyPosts);
      return false;
    }
  }
  return true;
}

namespace {
bool SetEventState(Handle event, bool signalled) {
  Checkpoint();
  auto e = LookupAs<EventObject>(event, Kind::Event);
  if (!e) {
    SetError(err::kInvalidHandle);
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(e->lock);
    e->Set(signalled);
  }
  return true;
}
}  // namespace

bool SignalEvent(Handle event) { return SetEventState(event, true); }
bool ResetEventObject(Handle event) { return SetEventState(event, false); }

uint32_t WaitForObject(Handle h, uint32_t milliseconds) {
  Checkpoint();
  FaultIfInjected(FaultingCall::Wait, h, milliseconds);
  bool apc = false;
  const uint32_t result = WaitImpl(h, milliseconds, false, &apc);
  Checkpoint();
  return result;
}

uint32_t WaitForObjectAlertable(Handle h, uint32_t milliseconds) {
  Checkpoint();
  bool apc = false;
  const uint32_t result = WaitImpl(h, milliseconds, true, &apc);
  Checkpoint();
  if (apc) RunPendingApcs();
  return result;
}

bool CloseObject(Handle h) {
  Checkpoint();
  std::shared_ptr<sim::detail::Object> object = RemoveHandle(h);
  if (!object) {
    SetError(err::kInvalidHandle);
    return false;
  }
  object->HandleClosed();
  return true;
}

Handle DuplicateObjectHandle(Handle h) {
  Checkpoint();
  std::shared_ptr<sim::detail::Object> object = LookupHandle(h);
  // Kernel objects only: a file's close has effects of its own here, which a
  // second handle would have to count.
  if (!object || !object->Waitable()) {
    SetError(err::kInvalidHandle);
    return nullptr;
  }
  const Kind kind = object->kind();
  return Created(kind, std::move(object));
}

Handle StartThread(ThreadProc proc, void* argument, bool suspended, uint32_t* threadId) {
  Checkpoint();
  if (proc == nullptr) {
    SetError(err::kInvalidParameter);
    return nullptr;
  }
  if (CreationRefused(Kind::Thread)) return nullptr;
  auto thread = std::make_shared<ThreadObject>(proc, argument, suspended);
  auto handOver = std::make_unique<std::shared_ptr<ThreadObject>>(thread);

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t pthread;
  g_liveThreads.fetch_add(1);
  const int rc = pthread_create(&pthread, &attributes, ThreadStart, handOver.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    g_liveThreads.fetch_sub(1);
    SetError(err::kNotEnoughMemory);
    return nullptr;
  }
  handOver.release();  // the new thread owns it now
  {
    Running& running = RunningThreads();
    std::lock_guard<std::mutex> guard(running.lock);
    std::lock_guard<std::mutex> threadGuard(thread->lock);
    if (!thread->ended) running.threads.push_back(thread);
  }
  if (threadId != nullptr) *threadId = thread->state->id;
  return Created(Kind::Thread, std::move(thread));
}

bool ResumeStartedThread(Handle thread) {
  Checkpoint();
  auto t = LookupAs<ThreadObject>(thread, Kind::Thread);
  if (!t) {
    SetError(err::kInvalidHandle);
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(t->lock);
    t->suspended = false;
  }
  Unpark(*t->state);
  return true;
}

void EndCurrentThread(uint32_t exitCode) {
  ThreadState& self = CurrentThread();
  if (self.frameLive) JumpToStart(self, exitCode);
  // A host thread has no start frame of ours: end it the POSIX way.
  pthread_exit(nullptr);
}

bool TerminateThreadObject(Handle thread, uint32_t exitCode) {
  Checkpoint();
  bool self = false;
  bool ended = false;
  {
    auto t = LookupAs<ThreadObject>(thread, Kind::Thread);
    if (!t) {
      SetError(err::kInvalidHandle);
      return false;
    }
    ThreadState& me = CurrentThread();
    self = t->state.get() == &me;
    if (!self) {
      {
        std::lock_guard<std::mutex> guard(t->lock);
        ended = t->ended;
      }
      if (!ended && TakeTerminationFailure()) {
        SetError(err::kAccessDenied);
        return false;
      }
      if (!ended) {
        ThreadState& target = *t->state;
        {
          std::lock_guard<std::mutex> guard(target.lock);
          target.terminateCode = exitCode;
          target.terminateRequested.store(true);
          Unpark(target);
        }
        // Until its handle is signalled (it has ended).
        uint32_t ignored;
        WaitOnObject(*t, me, kNoDeadline, false, &ignored);
      }
    }
  }
  if (self) JumpToStart(CurrentThread(), exitCode);
  Checkpoint();  // this thread was itself ended while it waited
  if (ended) {
    // As Windows does for a thread that has already ended.
    SetError(err::kAccessDenied);
    return false;
  }
  return true;
}

bool WakeAlertableThread(Handle thread) {
  Checkpoint();
  auto t = LookupAs<ThreadObject>(thread, Kind::Thread);
  if (!t) {
    SetError(err::kInvalidHandle);
    return false;
  }
  QueueApc(t->state, [] {});
  return true;
}

bool GetThreadExitCode(Handle thread, uint32_t* exitCode) {
  Checkpoint();
  auto t = LookupAs<ThreadObject>(thread, Kind::Thread);
  if (!t) {
    SetError(err::kInvalidHandle);
    return false;
  }
  if (exitCode == nullptr) {
    SetError(err::kInvalidParameter);
    return false;
  }
  std::lock_guard<std::mutex> guard(t->lock);
  *exitCode = t->exitCode;
  return true;
}

uint32_t CurrentThreadId() { return CurrentThread().id; }

uint32_t AllocateTlsIndex() {
  Checkpoint();
  TlsIndexes& indexes = TheTlsIndexes();
  std::lock_guard<std::mutex> guard(indexes.lock);
  // The lowest free index, as Windows gives them.
  for (uint32_t i = 0; i < kTlsIndexes; ++i) {
    if (indexes.allocation[i].load(std::memory_order_relaxed) == 0) {
      indexes.allocation[i].store(indexes.next++, std::memory_order_release);
      return i;
    }
  }
  SetError(err::kNoMoreItems);
  return kNoTlsIndex;
}

bool FreeTlsIndex(uint32_t index) {
  Checkpoint();
  TlsIndexes& indexes = TheTlsIndexes();
  std::lock_guard<std::mutex> guard(indexes.lock);
  if (TlsAllocation(index) == 0) {
    SetError(err::kInvalidParameter);
    return false;
  }
  indexes.allocation[index].store(0, std::memory_order_release);
  return true;
}

void* GetTlsValue(uint32_t index) {
  Checkpoint();
  ThreadState& self = CurrentThread();
  const uint64_t allocation = TlsAllocation(index);
  if (allocation == 0 || index >= self.tls.size()) return nullptr;
  const ThreadState::TlsSlot& slot = self.tls[index];
  return slot.allocation == allocation ? slot.value : nullptr;
}

bool SetTlsValue(uint32_t index, void* value) {
  Checkpoint();
  ThreadState& self = CurrentThread();
  const uint64_t allocation = TlsAllocation(index);
  if (allocation == 0) {
    SetError(err::kInvalidParameter);
    return false;
  }
  if (index >= self.tls.size()) self.tls.resize(index + 1);
  self.tls[index] = ThreadState::TlsSlot{allocation, value};
  return true;
}

uint32_t LastError() { return t_lastError; }

void SetLastErrorCode(uint32_t code) { t_lastError = code; }

}  // namespace plat
