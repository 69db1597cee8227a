// Internal interfaces of the simulated machine, shared by its parts (kernel
// objects, files, registry, devices). Not seen by the module or by tests.
//
// Objects. Everything a handle names derives from `Object`. The handle table
// maps handle numbers to shared_ptr<Object>; an object lives while a handle or
// an internal reference (a running thread, a pending read) holds it.
//
// Locks. Each waitable object has its own lock (`Object::lock`) for its state
// and the waits queued on it, and each thread its own (`ThreadState::lock`)
// for what others hand it: a terminate request, completion routines, mutexes
// it was given. A blocked thread sleeps on its own wake-up word (a futex)
// until it is woken (`Unpark`) or its time-out passes; nothing wakes
// everyone. A wait on an object queues the thread on that object, and a change
// of the object satisfies, under the object's lock, the queued waits it can
// (one for an auto-reset event, a released mutex or a semaphore unit; all for
// a manual-reset event or an ended thread) and wakes exactly those threads, as
// Windows does. The machine's own parts have locks of their own (the device
// list, each device, the loader lock, file write holds, ...). Code that blocks
// on a condition of such state (a read waiting for data, a writer held by a
// stalled printer) uses `BlockUntil` with the lock that guards it, and
// `NotifyWaitsOn(lock)` wakes only the waits on that lock, so that each
// re-checks its condition. A forced thread end or a queued completion routine
// wakes the one thread it is for; a time-scale change wakes every blocked
// thread to re-plan its time-out. Locks are taken in this order: the locks of
// the machine's own parts, an object's lock, a thread's lock, the list of
// threads.
//
// Forced thread end. `TerminateThreadObject` sets the target's terminate flag,
// wakes the target and waits until its handle is signalled. The
// target ends at its next seam call (`Checkpoint()` at entry) or, when blocked
// inside one, when `BlockUntil` returns `Block::Terminated`. A seam function
// then lets its own frames go (so no lock or reference of ours is skipped) and
// calls `Checkpoint()` again, which jumps back to the thread's start routine in
// this library: module frames are left without running their destructors, as
// on Windows, and mutexes the thread owned become abandoned.
//
// Time. All waits are in virtual microseconds (`VirtualNowUs()`); the clock's
// time scale maps them to real time. `DeadlineAfterMs` turns a millisecond
// time-out (or plat::kInfinite) into a virtual deadline.
//
// Paths. `RegisterPathOpener` lets a part of the machine claim a path prefix
// (device interface paths such as "\\?\usb#..."); `OpenPath` asks the openers
// before it maps "C:\..." to the host directory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/sim.h"
#include "platform/types.h"

namespace sim::detail {

// ---------------------------------------------------------------- objects

struct ThreadState;

struct FileLinks {
  bool plainFile;
  uint32_t linkCount;
};

struct ObjectWait;

class Object : public std::enable_shared_from_this<Object> {
 public:
  explicit Object(Kind kind) : kind_(kind) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  Kind kind() const { return kind_; }

  // Waiting, all called with `lock` held. A non-waitable object makes a wait
  // fail with 6.
  virtual bool Waitable() const { return false; }
  virtual bool Signalled(const ThreadState& waiter) const { return false; }
  // Consumes the signal for the waiting thread; returns kWaitSignalled or
  // kWaitAbandoned.
  virtual uint32_t Acquire(ThreadState& waiter) { return plat::kWaitSignalled; }

  // File operations, called without any lock held. The defaults fail with 6
  // (the handle names no file). Failures set the last error themselves.
  virtual bool Write(const void* data, uint32_t count, uint32_t* written);
  virtual bool QueryLinks(FileLinks* links);
  virtual bool Truncate();

  // The handle naming this object was closed (called without any lock held).
  virtual void HandleClosed() {}

  // Guards the object's waitable state and its queued waits.
  std::mutex lock;
  // Waits queued on this object, oldest first.
  std::deque<ObjectWait*> waiters;

 private:
  Kind kind_;
};

// ---------------------------------------------------------------- handles

// Gives the object a new handle number (a non-zero multiple of 4).
plat::Handle InsertHandle(std::shared_ptr<Object> object);
// The object the handle names, or null.
std::shared_ptr<Object> LookupHandle(plat::Handle handle);
// Removes the handle; returns its object, or null for an unknown handle.
std::shared_ptr<Object> RemoveHandle(plat::Handle handle);
template <typename T>
std::shared_ptr<T> LookupAs(plat::Handle handle, Kind kind) {
  std::shared_ptr<Object> object = LookupHandle(handle);
  if (!object || object->kind() != kind) return nullptr;
  return std::static_pointer_cast<T>(object);
}

// ---------------------------------------------------------------- conditions

// Wakes the threads blocked in BlockUntil with this lock so that they re-check
// their condition. With or without the lock held.
void NotifyWaitsOn(const std::mutex& lock);
// The same for every BlockUntil, whatever its lock (a reset of the machine).
void NotifyEveryCondition();
// Wakes every blocked thread, object waits included, so that it re-plans its
// time-out (the clock changed). With or without any lock.
void WakeEveryWaiter();

// ---------------------------------------------------------------- clock

constexpr int64_t kNoDeadline = INT64_MAX;
int64_t VirtualNowUs();
int64_t DeadlineAfterMs(uint32_t milliseconds);
// What plat::TickCount reports now, without its checkpoint (for records the
// machine keeps while it holds its own locks).
uint32_t TickNow();
// Real time that corresponds to a virtual deadline under the current scale.
std::chrono::steady_clock::time_point RealTimeFor(int64_t virtualDeadlineUs);

// ---------------------------------------------------------------- threads

// What a blocked thread waits for: only wake-ups sent to it (an object wait, a
// sleep), or also a change of a condition (BlockUntil). Clock changes wake both.
enum class BlockedOn : uint8_t { Nothing, OwnWakeUps, Condition };

struct ThreadState {
  ThreadState();  // known to the wake-ups of every blocked thread until destroyed
  ~ThreadState();
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  uint32_t id = 0;
  bool started = false;    // started through StartThread
  bool frameLive = false;  // its start frame can be jumped back to
  // Guards the fields marked "lock" below.
  std::mutex lock;
  bool ended = false;  // lock
  std::atomic<bool> terminateRequested{false};  // set under lock
  // Left its start routine by a forced end (not by returning or ending itself):
  // it then skips the loader's thread-detach step, as on Windows.
  bool cutByForce = false;  // its own thread
  bool ranStartRoutine = false;  // its own thread; the start routine was called
  uint32_t terminateCode = 0;  // lock
  uint32_t exitCode = 0;       // set just before the jump to the start frame
  sigjmp_buf startFrame;
  std::vector<std::weak_ptr<Object>> ownedMutexes;  // lock
  // Its wake-up word, on which it sleeps while blocked: kNoWakeUp, kWokenUp
  // (a wake-up sent and not yet taken) or kAsleep. And what it is blocked on.
  static constexpr uint32_t kNoWakeUp = 0, kWokenUp = 1, kAsleep = 2;
  std::atomic<uint32_t> wakeWord{kNoWakeUp};
  std::atomic<BlockedOn> blockedOn{BlockedOn::Nothing};
  std::atomic<const std::mutex*> blockedWith{nullptr};  // the lock of its condition
  std::atomic<uint64_t> wakeUps{0};      // times it woke from a sleep
  std::atomic<uint64_t> wakeUpsSent{0};  // times a wake-up was sent to it
  std::deque<std::function<void()>> apcs;  // lock
  std::function<void()> runningApc;        // the completion routine now running
  // Thread-local storage slots by index: the value and the allocation it was
  // set under (a slot set under an earlier allocation of the index reads null).
  struct TlsSlot {
    uint64_t allocation = 0;
    void* value = nullptr;
  };
  std::vector<TlsSlot> tls;  // its own thread only

  // Not asked to end and not ended (lock held).
  bool AliveLocked() const { return !terminateRequested.load() && !ended; }
};

// The calling thread's state; host threads get theirs at first use.
ThreadState& CurrentThread();
std::shared_ptr<ThreadState> CurrentThreadShared();

// Ends the calling thread here if it was asked to end. Call only where none of
// our own locks is held and no frame of ours between here and the seam entry
// owns anything. Every plat:: function calls it at entry (and blocking ones
// again before they return).
void Checkpoint();

// Machine code that runs inside a seam call and itself calls plat:: functions
// (a device signalling the event of a read, say) holds one of these around
// those calls: Checkpoint() then does not jump, so the outer seam frame, its
// locks and references are not skipped. A blocking call inside still returns
// early when the thread is asked to end; the outer call ends it on its way out.
class NoCheckpointScope {
 public:
  NoCheckpointScope();
  ~NoCheckpointScope();
  NoCheckpointScope(const NoCheckpointScope&) = delete;
  NoCheckpointScope& operator=(const NoCheckpointScope&) = delete;
};

// Queues a completion routine to a thread; it runs inside that thread's next
// (or current) alertable wait, which then returns kWaitIoCompletion.
void QueueApc(const std::shared_ptr<ThreadState>& thread, std::function<void()> routine);
// The same with the thread's lock held; nothing is queued to an ended thread.
void QueueApcLocked(ThreadState& thread, std::function<void()> routine);
// Whether completion routines wait to run on the thread.
bool HasPendingApcs(ThreadState& thread);

enum class Block { Ready, TimedOut, Terminated, ApcPending };

// One wait of a thread on an object, queued on the object while it blocks.
// Whoever satisfies it (under the object's lock) sets `result` (the Acquire
// result) and then `satisfied`.
struct ObjectWait {
  std::shared_ptr<ThreadState> thread;  // kept alive until it has been woken
  std::atomic<bool> satisfied{false};
  uint32_t result = 0;
};

// Wakes the thread from its sleep, or from its next one if it is not asleep
// yet. With or without any lock held.
void Unpark(ThreadState& thread);

// The thread is blocked, on what it says, for as long as this lives: so the
// wake-ups of that kind reach it.
class BlockedScope {
 public:
  // `with`: the lock that guards the condition (BlockedOn::Condition).
  BlockedScope(ThreadState& self, BlockedOn on, const std::mutex* with = nullptr);
  ~BlockedScope();
  BlockedScope(const BlockedScope&) = delete;
  BlockedScope& operator=(const BlockedScope&) = delete;

 private:
  ThreadState& self_;
};

// Drops a wake-up sent to the thread and not yet taken: a wait does so before
// its first check, so that it counts only the wake-ups sent to it.
void DropWakeUp(ThreadState& self);

// Sleeps once (no lock held) until a wake-up is sent to the thread or, at the
// latest, the virtual deadline. False, without sleeping, when the deadline
// has passed.
bool Park(ThreadState& self, int64_t deadlineUs);

// Blocks the calling thread (`lock` held, the lock that guards what ready()
// looks at) until ready() is true, the virtual deadline has passed, the thread
// is asked to end, or (alertable) a completion routine is queued to it.
// ready() is checked first on every round, after the terminate request; it is
// re-checked whenever NotifyWaitsOn(that lock) runs. The lock is let go while
// it sleeps.
template <typename Ready>
Block BlockUntil(std::unique_lock<std::mutex>& lock, ThreadState& self, int64_t deadlineUs,
                 bool alertable, Ready ready) {
  DropWakeUp(self);
  BlockedScope blocked(self, BlockedOn::Condition, lock.mutex());
  for (;;) {
    if (self.terminateRequested.load()) return Block::Terminated;
    if (ready()) return Block::Ready;
    if (alertable && HasPendingApcs(self)) return Block::ApcPending;
    lock.unlock();
    const bool slept = Park(self, deadlineUs);
    lock.lock();
    if (!slept) return Block::TimedOut;
  }
}

// Blocks the calling thread, holding no lock, until the deadline passes or it
// is asked to end (a sleep: no change of the machine wakes it early).
Block SleepUntil(ThreadState& self, int64_t deadlineUs);

// The loader lock (a recursive lock of the loader, held across attach and
// detach). A thread started through StartThread takes it twice, as on
// Windows: before its start routine runs (thread-attach notifications) and,
// unless it was ended by force, after its start routine is done
// (thread-detach notifications); its handle is signalled only after that
// second step. While the loader holds the lock, such a thread waits; a forced
// end gets it out of that wait without the step.
// Returns Ready (the lock is held) or Terminated.
Block EnterLoaderLock(ThreadState& self);
void LeaveLoaderLock(ThreadState& self);
// Takes the loader lock and sends the notification (2 = thread attach, 3 =
// thread detach) to every loaded module on the calling thread; returns at
// once, without them, when the thread is asked to end while it waits.
void RunThreadNotifications(ThreadState& self, uint32_t reason);
// Threads started through StartThread whose start routine lies in the mapped
// file with this base address and that have not ended (their handle is not
// signalled). The loader calls it before it unmaps a module.
size_t UnendedThreadsStartedIn(const void* base);

// Runs the completion routines queued to the calling thread (no lock held).
void RunPendingApcs();

// Resets the fault-scope chain of the calling thread (its frames are gone).
void ResetFaultChain();

// ---------------------------------------------------------------- failures

void SetError(uint32_t code);
// True (and the error to report) when an injected creation failure applies.
bool TakeCreationFailure(Kind kind, uint32_t* error);

// ---------------------------------------------------------------- paths

struct OpenRequest {
  std::string path;
  uint32_t access;
  uint32_t shareMode;
  uint32_t disposition;
  uint32_t flags;
};
// Returns the opened object, or null with *error set.
using PathOpener = std::function<std::shared_ptr<Object>(const OpenRequest&, uint32_t* error)>;
// Paths starting with `prefix` (compared without regard to case) go to `opener`.
void RegisterPathOpener(const std::string& prefix, PathOpener opener);
// The opener for a path, or an empty function.
PathOpener FindPathOpener(const std::string& path);

// ---------------------------------------------------------------- reset

// Parts of the machine register what sim::Reset() must put back.
void RegisterResetHook(std::function<void()> hook);
void RunResetHooks();
// The built-in parts' own resets, called by sim::Reset().
void ClearCreationFailures();
void ClearTerminationFailures();
void ResetClock();
void ResetRegistry();
void ResetFiles();
void ResetSystem();
bool AnyModuleLoaded();

// Case-insensitive ASCII comparison as the platform does it for names.
bool EqualNoCase(std::string_view a, std::string_view b);
// The order of the upper-case forms (bytes compared unsigned): < 0, 0 or > 0.
int CompareNoCase(std::string_view a, std::string_view b);
// Whether `text` starts with `prefix`, compared as EqualNoCase does.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
std::string UpperCase(std::string text);

}  // namespace sim::detail
