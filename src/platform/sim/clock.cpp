// The virtual clock: real time stretched by a scale, so that long waits of the
// module run fast in tests while every relative time stays true.
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <thread>

#include "platform/clock.h"
#include "platform/sim/internal.h"

namespace sim::detail {
namespace {

using Steady = std::chrono::steady_clock;
constexpr int64_t kDayUs = 86400LL * 1000 * 1000;

// What maps real time to the virtual clock.
struct ClockState {
  Steady::time_point anchorReal;
  int64_t anchorVirtualUs = 0;
  double scale = 1.0;
  uint32_t tickOffsetMs = 0;
  int64_t wallAtZeroUs = 0;  // local time of day (us since midnight) at virtual time 0

  int64_t NowUs(Steady::time_point real) const {
    const double elapsedUs =
        std::chrono::duration<double, std::micro>(real - anchorReal).count() * scale;
    return anchorVirtualUs + static_cast<int64_t>(elapsedUs);
  }
};

// Every wait and tick count reads the clock, and only tests change it: reads
// take no lock. A change (one at a time, under `writeLock`) makes the sequence
// odd while it stores, and a read that overlapped one reads again.
class Clock {
 public:
  ClockState Load() const {
    for (;;) {
      const uint32_t before = sequence_.load(std::memory_order_acquire);
      if ((before & 1) != 0) continue;
      uint64_t words[kWords];
      for (size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (sequence_.load(std::memory_order_relaxed) != before) continue;
      ClockState state;
      std::memcpy(&state, words, sizeof state);
      return state;
    }
  }

  // Changes the state with `change`, under the write lock.
  template <typename Change>
  void Update(Change change) {
    std::lock_guard<std::mutex> guard(writeLock_);
    ClockState state = Load();
    change(state, Steady::now());
    uint64_t words[kWords] = {};
    std::memcpy(words, &state, sizeof state);
    const uint32_t before = sequence_.load(std::memory_order_relaxed);
    sequence_.store(before + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_relaxed);
    sequence_.store(before + 2, std::memory_order_release);
  }

 private:
  static_assert(std::is_trivially_copyable_v<ClockState>);
  static constexpr size_t kWords = (sizeof(ClockState) + 7) / 8;
  std::mutex writeLock_;
  std::atomic<uint32_t> sequence_{0};
  std::atomic<uint64_t> words_[kWords] = {};
};

int64_t RealLocalTimeOfDayUs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  return ((local.tm_hour * 60LL + local.tm_min) * 60 + local.tm_sec) * 1000000LL +
         now.tv_nsec / 1000;
}

void SetWallClock(ClockState& c, Steady::time_point now, int64_t timeOfDayUs) {
  c.wallAtZeroUs = timeOfDayUs - c.NowUs(now);
}

Clock& TheClock() {
  static Clock* clock = [] {
    auto* c = new Clock;
    c->Update([](ClockState& state, Steady::time_point now) {
      state.anchorReal = now;
      // Start near the host's uptime, as the Windows tick count does.
      timespec mono{};
      clock_gettime(CLOCK_MONOTONIC, &mono);
      state.anchorVirtualUs = mono.tv_sec * 1000000LL + mono.tv_nsec / 1000;
      SetWallClock(state, now, RealLocalTimeOfDayUs());
    });
    return c;
  }();
  return *clock;
}

// From now on, virtual time runs at `scale`; it never jumps, so waits keep
// their length.
void Reanchor(ClockState& c, Steady::time_point now, double scale) {
  c.anchorVirtualUs = c.NowUs(now);
  c.anchorReal = now;
  c.scale = scale;
}

}  // namespace

int64_t VirtualNowUs() { return TheClock().Load().NowUs(Steady::now()); }

uint32_t TickNow() {
  const ClockState c = TheClock().Load();
  return static_cast<uint32_t>(c.NowUs(Steady::now()) / 1000) + c.tickOffsetMs;
}

int64_t DeadlineAfterMs(uint32_t milliseconds) {
  if (milliseconds == plat::kInfinite) return kNoDeadline;
  return VirtualNowUs() + static_cast<int64_t>(milliseconds) * 1000;
}

std::chrono::steady_clock::time_point RealTimeFor(int64_t virtualDeadlineUs) {
  const ClockState c = TheClock().Load();
  const Steady::time_point now = Steady::now();
  const double remainingUs = static_cast<double>(virtualDeadlineUs - c.NowUs(now)) / c.scale;
  if (remainingUs <= 0) return now;
  // One real day is far beyond any wait the module makes; the waiter re-plans anyway.
  const double cappedUs = std::min(remainingUs, static_cast<double>(kDayUs));
  // Round up, so that the waiter never wakes before the virtual deadline.
  return now + std::chrono::microseconds(static_cast<int64_t>(std::ceil(cappedUs)) + 1);
}

void ResetClock() {
  TheClock().Update([](ClockState& c, Steady::time_point now) {
    Reanchor(c, now, 1.0);
    c.tickOffsetMs = 0;
    SetWallClock(c, now, RealLocalTimeOfDayUs());
  });
  WakeEveryWaiter();
}

}  // namespace sim::detail

namespace sim {

void SetTimeScale(double virtualMsPerRealMs) {
  if (!(virtualMsPerRealMs > 0) || !std::isfinite(virtualMsPerRealMs)) return;
  detail::TheClock().Update([&](detail::ClockState& c, std::chrono::steady_clock::time_point now) {
    detail::Reanchor(c, now, virtualMsPerRealMs);
  });
  detail::WakeEveryWaiter();
}

double TimeScale() { return detail::TheClock().Load().scale; }

void SetTickCount(uint32_t ticks) {
  detail::TheClock().Update([&](detail::ClockState& c, std::chrono::steady_clock::time_point now) {
    const uint32_t current = static_cast<uint32_t>(c.NowUs(now) / 1000);
    c.tickOffsetMs = ticks - current;
  });
}

void SetLocalTimeOfDay(uint16_t hour, uint16_t minute, uint16_t second, uint16_t millisecond) {
  const int64_t us = ((hour * 60LL + minute) * 60 + second) * 1000000LL + millisecond * 1000LL;
  detail::TheClock().Update([&](detail::ClockState& c, std::chrono::steady_clock::time_point now) {
    detail::SetWallClock(c, now, us % detail::kDayUs);
  });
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
  SleepUntil(CurrentThread(), DeadlineAfterMs(milliseconds));
  Checkpoint();
}

TimeOfDay LocalTimeOfDay() {
  sim::detail::Checkpoint();
  const sim::detail::ClockState c = sim::detail::TheClock().Load();
  int64_t us = c.wallAtZeroUs + c.NowUs(std::chrono::steady_clock::now());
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
