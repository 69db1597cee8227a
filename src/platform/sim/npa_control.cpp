// The virtual NPA printers attached to simulated devices, and the tests'
// control of them: attaching and detaching, configuration, unsolicited
// packets, write stalls and failures, and the records of what each was sent.
#include "platform/sim/npa_internal.h"

namespace sim::detail {
namespace {

// Keeps at most one virtual printer per simulated device in a locked map and lets tests steer and
// inspect it by device id. A lookup copies the shared pointer out under the map's lock and lets go
// of that lock before the printer is used, so a printer removed meanwhile lives on until its last
// user is done. Settings and records are reached under the printer's own lock, write stalls under
// its gate lock with a wake-up for blocked writers. Apart from attaching, a call for a device
// without a printer changes nothing and returns false, zero or an empty list.
struct Printers {
  std::mutex lock;
  std::map<DeviceId, std::shared_ptr<NpaPrinter>> byDevice;
};

Printers& ThePrinters() {
  static Printers* printers = new Printers;  // never destroyed: timer jobs may outlive exit
  return *printers;
}

// Hands the map's reference to the caller, who can then call Detach with the map's lock free.
std::shared_ptr<NpaPrinter> Remove(DeviceId id) {
  Printers& p = ThePrinters();
  std::lock_guard<std::mutex> guard(p.lock);
  auto it = p.byDevice.find(id);
  if (it == p.byDevice.end()) return nullptr;
  std::shared_ptr<NpaPrinter> printer = std::move(it->second);
  p.byDevice.erase(it);
  return printer;
}

template <typename F>
void WithGate(DeviceId id, F f) {
  if (std::shared_ptr<NpaPrinter> printer = FindPrinter(id)) {
    {
      std::lock_guard<std::mutex> guard(printer->gateLock);
      f(printer->gate);
    }
    // Sent after gateLock is released, so a woken writer need not wait for this thread to let go
    // of it. The mutex's address selects the waits, so writers of other printers sleep on; a mere
    // read through here sends the wake-up too.
    NotifyWaitsOn(printer->gateLock);
  }
}

void ResetPrinters() {
  std::map<DeviceId, std::shared_ptr<NpaPrinter>> all;
  {
    Printers& p = ThePrinters();
    std::lock_guard<std::mutex> guard(p.lock);
    // Empties the map in one step, so the Detach calls below run without its lock.
    all.swap(p.byDevice);
  }
  for (auto& [id, printer] : all) printer->Detach();
}

struct Registration {
  Registration() { RegisterResetHook(ResetPrinters); }
} g_registration;

}  // namespace

std::shared_ptr<NpaPrinter> FindPrinter(DeviceId id) {
  Printers& p = ThePrinters();
  std::lock_guard<std::mutex> guard(p.lock);
  auto it = p.byDevice.find(id);
  return it == p.byDevice.end() ? nullptr : it->second;
}

}  // namespace sim::detail

namespace sim {

using detail::NpaPrinter;
using detail::WithGate;
using detail::WithPrinter;

bool AttachNpaPrinter(DeviceId id, NpaPrinterConfig config) {
  if (!DeviceSpec(id)) return false;
  auto printer = std::make_shared<NpaPrinter>(id, config);
  std::shared_ptr<NpaPrinter> previous;
  {
    detail::Printers& p = detail::ThePrinters();
    std::lock_guard<std::mutex> guard(p.lock);
    // For a device without a printer, operator[] inserts a null entry, so `previous` stays null.
    // Replacing under one lock means no lookup finds the device empty in between.
    previous = std::move(p.byDevice[id]);
    p.byDevice[id] = printer;
  }
  if (previous) previous->Detach();
  // A weak pointer, so the listener doesn't keep a replaced or removed printer alive; once it is
  // gone, a write is ignored here.
  std::weak_ptr<NpaPrinter> weak = printer;
  SetPipeOutListener(id, [weak](const std::vector<uint8_t>& write) {
    if (auto p = weak.lock()) p->Take(write);
  });
  return true;
}

void DetachNpaPrinter(DeviceId id) {
  std::shared_ptr<NpaPrinter> printer = detail::Remove(id);
  if (!printer) return;
  SetPipeOutListener(id, nullptr);
  printer->Detach();
}

bool HasNpaPrinter(DeviceId id) { return detail::FindPrinter(id) != nullptr; }

void SetNpaConfig(DeviceId id, NpaPrinterConfig config) {
  WithPrinter(id, [&](NpaPrinter& p) { p.config = config; });
}

bool NpaSendUnsolicited(DeviceId id, uint8_t command, const NpaReply& reply) {
  std::shared_ptr<NpaPrinter> printer = detail::FindPrinter(id);
  if (!printer) return false;
  NpaReply packet = reply;
  packet.command = command;
  // The empty request means there is nothing to echo, and a query command without its own
  // sub-command gets 0. The generation stays 0, so an unplug in between does not cancel the
  // packet.
  printer->DeliverAfter({NpaAnswerTransfers(packet, {}), packet.latencyMs, packet.gapMs});
  return true;
}

bool NpaSendUnsolicitedEvery(DeviceId id, uint32_t periodMs, uint8_t command,
                             const NpaReply& reply) {
  std::shared_ptr<NpaPrinter> printer = detail::FindPrinter(id);
  if (!printer) return false;
  printer->StartUnsolicitedTimer(periodMs, command, reply);
  return true;
}

void NpaStopUnsolicited(DeviceId id) {
  if (std::shared_ptr<NpaPrinter> printer = detail::FindPrinter(id)) {
    printer->StopUnsolicitedTimer();
  }
}

void NpaStallWrites(DeviceId id, uint32_t ms, int count) {
  WithGate(id, [&](detail::WriteGate& g) {
    // Replaces the stalls still left instead of adding to them.
    g.stallsLeft = count;
    g.stallMs = ms;
  });
}

void NpaReleaseWrites(DeviceId id) {
  WithGate(id, [](detail::WriteGate& g) {
    g.stallsLeft = 0;
    // A count, unlike a flag, needs no reset before the next release.
    ++g.releases;
  });
}

size_t NpaStalledWriteCount(DeviceId id) {
  size_t n = 0;
  WithGate(id, [&](detail::WriteGate& g) { n = g.stalled; });
  return n;
}

void NpaFailWritesAfter(DeviceId id, int okCount, int failCount, uint32_t error) {
  // With no write to let through, the failures are armed on the device at once.
  if (okCount <= 0) {
    if (HasNpaPrinter(id)) FailWrites(id, failCount, error);
    return;
  }
  // One less than okCount: 1 stores 0 and 3 stores 2, which keeps it apart from the idle value -1.
  WithPrinter(id, [&](NpaPrinter& p) { p.failAfter = okCount - 1;
    p.failCount = failCount;
    p.failError = error;; });
}

std::vector<NpaWriteRecord> NpaWrites(DeviceId id) {
  std::vector<NpaWriteRecord> writes;
  WithPrinter(id, [&](NpaPrinter& p) { writes = p.writes; });
  return writes;
}

std::vector<std::vector<uint8_t>> NpaPackets(DeviceId id) {
  std::vector<std::vector<uint8_t>> packets;
  WithPrinter(id, [&](NpaPrinter& p) { packets = p.packets; });
  return packets;
}

std::vector<uint8_t> NpaRawBytes(DeviceId id) {
  std::vector<uint8_t> raw;
  WithPrinter(id, [&](NpaPrinter& p) { raw = p.raw; });
  return raw;
}

uint64_t NpaRawByteCount(DeviceId id) {
  uint64_t n = 0;
  WithPrinter(id, [&](NpaPrinter& p) { n = p.rawCount; });
  return n;
}

size_t NpaRequestCount(DeviceId id, uint8_t command) {
  size_t n = 0;
  // A uint8_t index always fits the 256 counters.
  WithPrinter(id, [&](NpaPrinter& p) { n = p.requestCounts[command]; });
  return n;
}

size_t NpaRepliesSent(DeviceId id) {
  size_t n = 0;
  WithPrinter(id, [&](NpaPrinter& p) { n = p.sent; });
  return n;
}

// Resets the records only; configuration, answer rules, NPA mode, armed failures and stalls stay
// as they are.
void ClearNpaRecords(DeviceId id) {
  WithPrinter(id, [](NpaPrinter& p) {
    p.writes.clear();
    p.packets.clear();
    p.raw.clear();
    p.rawCount = 0;
    p.requestCounts.fill(0);
    p.sent = 0;
  });
}

}  // namespace sim
