// Control of the simulated machine, for tests, the demo tool and benchmarks.
//
// The machine (kernel objects, clock, registry, C: drive, debugger output,
// loader) lives in libqensim, which outlives every load of the module, as the
// operating system does on Windows. Everything here is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/types.h"

namespace sim {

// ---------------------------------------------------------------- machine

// A fresh machine: empty registry, no debugger output, time scale 1, default
// OS version and Windows directory, no injected failures, a fresh C: drive
// directory. Returns false (and changes nothing) while a module is loaded.
// Open handles are left as they are: threads of earlier tests may still use
// them, and leak checks compare counts.
bool Reset();

// ---------------------------------------------------------------- handles

enum class Kind { Mutex, Semaphore, Event, Thread, File, RegKey, Device, DeviceList, Other };

// Open handles in all, or of one kind (leak checks).
size_t OpenHandleCount();
size_t OpenHandleCount(Kind kind);

// Threads started through plat::StartThread that have not ended.
size_t LiveThreadCount();

// The calling thread's waits on kernel objects (plat::WaitForObject and its
// alertable form) that timed out: the sum of their time-outs in virtual
// milliseconds, since the thread started. What a call spent waiting in vain,
// counted rather than timed.
uint64_t TimedOutWaitMsOfThisThread();

// Threads ended by force (plat::TerminateThreadObject) while they still ran,
// since the last reset.
size_t ForcedThreadEndCount();

// The next `count` creations of objects of this kind (Mutex, Semaphore, Event,
// Thread) fail with `error`; count 0 clears.
void FailObjectCreations(Kind kind, int count, uint32_t error = plat::err::kNotEnoughMemory);

// The next `count` forced thread ends (plat::TerminateThreadObject of another
// thread) fail with ERROR_ACCESS_DENIED and leave the thread running, as for a
// thread the system will not end; count 0 clears.
void FailThreadTerminations(int count);

// Waits now queued on a kernel object (0 for an unknown handle).
size_t QueuedWaits(plat::Handle object);
// How often the calling thread has woken from a sleep in the kernel (woken by
// a change, or at a time-out).
uint64_t WakeUpsOfCurrentThread();
// The same, summed over every thread of the process since it started.
uint64_t WakeUpsOfEveryThread();
// How many wake-ups were sent to the thread with this id (taken or not yet;
// 0 for no such thread).
uint64_t WakeUpsSentTo(uint32_t threadId);
// Threads now blocked on a condition of the machine's own (a read's result, a
// held write, ...), not on a kernel object.
size_t ThreadsWaitingOnConditions();

// ---------------------------------------------------------------- clock

// Virtual milliseconds per real millisecond (default 1). Tick count, sleeps and
// wait time-outs run in virtual time; changing the scale keeps the virtual
// clock continuous and wakes every waiter to re-plan its time-out.
void SetTimeScale(double virtualMsPerRealMs);
double TimeScale();
// Moves what plat::TickCount reports (virtual time itself is not changed, so
// running waits keep their length); for tests of the 32-bit wrap.
void SetTickCount(uint32_t ticks);
// Sets the virtual wall clock so that the time of day is now this.
void SetLocalTimeOfDay(uint16_t hour, uint16_t minute, uint16_t second, uint16_t millisecond);

// ---------------------------------------------------------------- registry

// Paths are relative to HKEY_LOCAL_MACHINE ("SOFTWARE\\X\\Y"); a leading
// "HKLM\\" or "HKEY_LOCAL_MACHINE\\" is accepted. Names compare without regard
// to case and keep the case they were created with. Subkeys are walked in
// case-insensitive alphabetical order, as Windows does.

// False: the process has no administrator rights. HKLM and keys with the
// default security then grant KEY_READ only: creating keys and setting values
// there fails with 5, opens for write access fail with 5. Keys with an access
// list grant what the list allows to the built-in Users group. Default true.
void SetHklmWritable(bool writable);
// The next plat::RegistrySetAccessList fails (the key keeps its security).
void FailNextAccessList();

bool KeyExists(const std::string& path);
// The key's access list as last set by plat::RegistrySetAccessList; empty when
// never set (KeyHasAccessList tells an empty list from none).
std::vector<plat::AccessEntry> KeyAccessList(const std::string& path);
bool KeyHasAccessList(const std::string& path);
// Creates the key (and the keys above it) when missing.
bool RegSetDword(const std::string& path, const std::string& name, uint32_t value);
bool RegSetString(const std::string& path, const std::string& name, const std::string& value);
bool RegSetMultiString(const std::string& path, const std::string& name,
                       const std::vector<std::string>& values);
bool RegSetValue(const std::string& path, const std::string& name, uint32_t type,
                 const std::vector<uint8_t>& data);
bool RegGetDword(const std::string& path, const std::string& name, uint32_t* value);
bool RegGetValue(const std::string& path, const std::string& name, uint32_t* type,
                 std::vector<uint8_t>* data);
// A REG_SZ value's text (without the zero).
std::optional<std::string> RegGetString(const std::string& path, const std::string& name);
bool RegDeleteValue(const std::string& path, const std::string& name);
// Deletes the key with everything below it; open handles to them then fail
// with 1018 (key deleted).
bool RegDeleteTree(const std::string& path);
// Subkey names in walk order.
std::vector<std::string> RegSubkeys(const std::string& path);
// Key opens, value queries and subkey walk steps made through the platform
// seam since the process started (benchmarks).
uint64_t RegistryReadCount();

// ---------------------------------------------------------------- files

// The host directory that is drive C:. Default: a fresh temporary directory,
// made at first use and removed by Reset() and at exit.
void SetCDrive(const std::string& directory);
std::string CDrivePath();
// Host path of a "C:\\..." name (empty when the name is not on C:).
std::string HostPath(const std::string& windowsPath);
// The next `count` file opens on C: fail with `error`; count 0 clears.
void FailNextFileOpens(int count, uint32_t error = plat::err::kAccessDenied);
// While held, every write to a file on C: waits inside the call, as on a disk
// that does not answer, until the hold is lifted (or its thread is ended by
// force). With `afterWriting` only the next write is held, after its bytes are
// written, on its way out of the call; the hold ends with that call. Reset()
// lifts it.
void HoldFileWrites(bool hold, bool afterWriting = false);
// Blocks until at least `count` writes wait in the hold.
void WaitForHeldFileWrites(size_t count);
// Writes to files on C: completed since the process started.
uint64_t FileWriteCount();
// Blocks until FileWriteCount() has reached `count`.
void WaitForFileWrites(uint64_t count);

// ---------------------------------------------------------------- system

void SetOsVersion(uint32_t platformId, uint32_t major, uint32_t minor, uint32_t build = 2600);
void FailVersionQuery(bool fail);
// None: plat::WindowsDirectory fails (returns 0). Default "C:\\WINDOWS".
void SetWindowsDirectory(std::optional<std::string> directory);

std::string DebugOutputText();               // everything, concatenated
std::vector<std::string> DebugOutputLines();  // one entry per plat::DebugOutput call
void ClearDebugOutput();
// Also copy debugger output to stderr (the demo tool uses it).
void EchoDebugOutput(bool echo);

// ---------------------------------------------------------------- faults

// A fault inside a call into the platform, for tests of the module's fault
// guard: the next such call made by the thread that asks here faults inside
// the call before it does anything (a read through an unmapped address,
// SIGSEGV), as a system call that meets bad memory does. One at a time; a new
// request replaces the old one; Reset() clears it.
// The next plat::QueryOsVersion.
void FaultInNextOsVersionQuery();
// The next plat::WaitForObject whose time-out is exactly `timeoutMs`.
void FaultInNextWait(uint32_t timeoutMs);
// The next plat::WaitForObject on `object`.
void FaultInNextWaitOn(plat::Handle object);
// True while the requested fault has not happened.
bool InjectedFaultPending();

// ---------------------------------------------------------------- loader

struct Module;

// Loads the module like the Windows loader: maps it (static constructors run),
// then calls its DllMain(instance, 1 = process attach, null). A second load of
// a module already loaded only counts up. Null on failure, see LoaderError().
Module* LoadModule(const char* path);
// The exported symbol, or null.
void* GetExport(Module* module, const char* name);
// Counts down; at the last free calls DllMain(instance, 0 = process detach,
// null), unmaps the module (static destructors run) and checks that it left
// memory. False when the module stayed mapped or the argument is unknown.
bool FreeModule(Module* module);
std::string LoaderError();
size_t LoadedModuleCount();
// DllMain(instance, 2 = thread attach / 3 = thread detach, null) on the calling thread.
void NotifyThreadAttach(Module* module);
void NotifyThreadDetach(Module* module);

}  // namespace sim
