// Talking to a simulated printer's pipes through the seam as the module does:
// one-shot writes to \PIPE00 and asynchronous, alertably waited reads of
// \PIPE01, each read's completion routine run before its record goes away.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/sim/sim.h"
#include "platform/sim/sim_devices.h"

namespace simpipes {

using Bytes = std::vector<uint8_t>;
using Transfers = std::vector<Bytes>;

class Owned {
 public:
  explicit Owned(plat::Handle h = plat::kInvalidHandle) : h_(h) {}
  ~Owned() {
    if (plat::IsValid(h_)) plat::CloseObject(h_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  plat::Handle get() const { return h_; }
  bool valid() const { return plat::IsValid(h_); }

 private:
  plat::Handle h_;
};

inline std::string PipePath(sim::DeviceId id, const char* pipe) {
  return sim::InterfacePath(id, sim::kPrintingClass) + "\\" + pipe;
}

// The one-shot write: open \PIPE00, write, close.
inline bool Send(sim::DeviceId id, const Bytes& bytes, uint32_t* written = nullptr) {
  Owned out(plat::OpenPath(PipePath(id, "PIPE00").c_str(), plat::kGenericWrite, 3, nullptr,
                           plat::kOpenExisting, 0, nullptr));
  if (!out.valid()) return false;
  uint32_t n = 0;
  const bool ok = plat::WriteToFile(out.get(), bytes.data(), static_cast<uint32_t>(bytes.size()), &n);
  if (written != nullptr) *written = n;
  return ok;
}

inline void RunQueuedRoutines() {
  Owned event(plat::CreateEventObject(true, false));
  while (plat::WaitForObjectAlertable(event.get(), 0) == plat::kWaitIoCompletion) {
  }
}

// Reads \PIPE01 as the module's reader does: one asynchronous read of `size`
// bytes at a time, each waited for alertably up to `waitMs`; stops at the
// first read that times out (cancelled) or after `most` transfers.
inline Transfers Receive(sim::DeviceId id, uint32_t waitMs, size_t most = 64, uint32_t size = 32) {
  Owned in(plat::OpenPath(PipePath(id, "PIPE01").c_str(), plat::kGenericRead, 3, nullptr,
                          plat::kOpenExisting, plat::kFileFlagOverlapped, nullptr));
  Transfers got;
  if (!in.valid()) return got;
  Owned event(plat::CreateEventObject(true, false));
  while (got.size() < most) {
    plat::AsyncRead record{};
    plat::PrepareAsyncRead(&record, event.get());
    Bytes buffer(size);
    if (!plat::StartAsyncRead(in.get(), buffer.data(), size, &record)) break;
    uint32_t n = 0;
    if (plat::WaitForObjectAlertable(event.get(), waitMs) != plat::kWaitIoCompletion) {
      plat::CancelPendingIo(in.get());
      plat::GetAsyncReadResult(in.get(), &record, &n, true);
      RunQueuedRoutines();  // the cancelled read's routine reads `record`
      break;
    }
    if (!plat::GetAsyncReadResult(in.get(), &record, &n, false)) break;
    got.emplace_back(buffer.begin(), buffer.begin() + n);
  }
  RunQueuedRoutines();
  return got;
}

inline Bytes Joined(const Transfers& transfers) {
  Bytes all;
  for (const Bytes& t : transfers) all.insert(all.end(), t.begin(), t.end());
  return all;
}

}  // namespace simpipes
