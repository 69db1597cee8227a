// The virtual clock: real time stretched by a scale, so that long waits of the
// module run fast in tests while every relative time stays true.
#include <time.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "platform/clock.h"
#include "platform/sim/internal.h"

namespace sim::detail {
namespace {

using Steady = std::chrono::steady_clock;
constexpr int64_t kDayUs = 86400LL * 1000 * 1000;

struct Clock {
  std::mutex lock;
  Steady::time_point anchorReal;
  int64_t anchorVirtualUs = 0;
  double scale = 1.0;
  uint32_t tickOffsetMs = 0;
  int64_t wallAtZeroUs = 0;  // local time of day (us since midnight) at virtual time 0

  int64_t NowLocked(Steady::time_point real) const {
    const double elapsedUs =
        std::chrono::duration<double, std::micro>(real - anchorReal).count() * scale;
    return anchorVirtualUs + static_cast<int64_t>(elapsedUs);
  }
};

int64_t RealLocalTimeOfDayUs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  return ((local.tm_hour * 60LL + local.tm_min) * 60 + local.tm_sec) * 1000000LL +
         now.tv_nsec / 1000;
}

void SetWallClockLocked(Clock& c, int64_t timeOfDayUs) {
  c.wallAtZeroUs = timeOfDayUs - c.NowLocked(Steady::now());
}

Clock& TheClock() {
  static Clock* clock = [] {
    auto* c = new Clock;
    c->anchorReal = Steady::now();
    // Start near the host's uptime, as the Windows tick count does.
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    c->anchorVirtualUs = mono.tv_sec * 1000000LL + mono.tv_nsec / 1000;
    SetWallClockLocked(*c, RealLocalTimeOfDayUs());
    return c;
  }();
  return *clock;
}

}  // namespace

int64_t VirtualNowUs() {
  Clock& c = TheClock();
  std::lock_guard<std::mutex> guard(c.lock);
  return c.NowLocked(Steady::now());
}

uint32_t TickNow() {
  Clock& c = TheClock();
  std::lock_guard<std::mutex> guard(c.lock);
  return static_cast<uint32_t>(c.NowLocked(Steady::now()) / 1000) + c.tickOffsetMs;
}

int64_t DeadlineAfterMs(uint32_t milliseconds) {
  if (milliseconds == plat::kInfinite) return kNoDeadline;
  return VirtualNowUs() + static_cast<int64_t>(milliseconds) * 1000;
}

std::chrono::steady_clock::time_point RealTimeFor(int64_t virtualDeadlineUs) {
  Clock& c = TheClock();
  std::lock_guard<std::mutex> guard(c.lock);
  const Steady::time_point now = Steady::now();
  const double remainingUs = static_cast<double>(virtualDeadlineUs - c.NowLocked(now)) / c.scale;
  if (remainingUs <= 0) return now;
  // One real day is far beyond any wait the module makes; the waiter re-plans anyway.
  const double cappedUs = std::min(remainingUs, static_cast<double>(kDayUs));
  // Round up, so that the waiter never wakes before the virtual deadline.
  return now + std::chrono::microseconds(static_cast<int64_t>(std::ceil(cappedUs)) + 1);
}

void ResetClock() {
  Clock& c = TheClock();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    const Steady::time_point now = Steady::now();
    c.anchorVirtualUs = c.NowLocked(now);  // virtual time never jumps: waits keep their length
    c.anchorReal = now;
    c.scale = 1.0;
    c.tickOffsetMs = 0;
    SetWallClockLocked(c, RealLocalTimeOfDayUs());
  }
  WakeEveryWaiter();
}

}  // namespace sim::detail

namespace sim {

void SetTimeScale(double virtualMsPerRealMs) {
  if (!(virtualMsPerRealMs > 0) || !std::isfinite(virtualMsPerRealMs)) return;
  auto& c = detail::TheClock();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    const auto now = std::chrono::steady_clock::now();
    c.anchorVirtualUs = c.NowLocked(now);
    c.anchorReal = now;
    c.scale = virtualMsPerRealMs;
  }
  detail::WakeEveryWaiter();
}

double TimeScale() {
  auto& c = detail::TheClock();
  std::lock_guard<std::mutex> guard(c.lock);
  return c.scale;
}

void SetTickCount(uint32_t ticks) {
  auto& c = detail::TheClock();
  std::lock_guard<std::mutex> guard(c.lock);
  const uint32_t current = static_cast<uint32_t>(c.NowLocked(std::chrono::steady_clock::now()) / 1000);
  c.tickOffsetMs = ticks - current;
}

void SetLocalTimeOfDay(uint16_t hour, uint16_t minute, uint16_t second, uint16_t millisecond) {
  auto& c = detail::TheClock();
  std::lock_guard<std::mutex> guard(c.lock);
  const int64_t us = ((hour * 60LL + minute) * 60 + second) * 1000000LL + millisecond * 1000LL;
  detail::SetWallClockLocked(c, us % detail::kDayUs);
}

}  // namespace sim

namespace plat {

uint32_t TickCount() {
  sim::detail::Checkpoint();
  return sim::detail::TickNow();
}

void SleepMs(uint32_t milliseconds) {
  using namespace sim::detail;
  Checkpoint();
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  {
    ThreadState& self = CurrentThread();
    const int64_t deadline = DeadlineAfterMs(milliseconds);
    std::unique_lock<std::mutex> lock(KernelLock());
    BlockUntil(lock, self, deadline, false, [] { return false; });
  }
  Checkpoint();
}

TimeOfDay LocalTimeOfDay() {
  sim::detail::Checkpoint();
  auto& c = sim::detail::TheClock();
  int64_t us;
  {
    std::lock_guard<std::mutex> guard(c.lock);
    us = c.wallAtZeroUs + c.NowLocked(std::chrono::steady_clock::now());
  }
  us %= sim::detail::kDayUs;
  if (us < 0) us += sim::detail::kDayUs;
  const int64_t ms = us / 1000;
  TimeOfDay t{};
  t.millisecond = static_cast<uint16_t>(ms % 1000);
  t.second = static_cast<uint16_t>(ms / 1000 % 60);
  t.minute = static_cast<uint16_t>(ms / 60000 % 60);
  t.hour = static_cast<uint16_t>(ms / 3600000);
  return t;
}

}  // namespace plat
