// Time: the millisecond tick count, sleeping, and the local time of day.
#pragma once

#include "platform/types.h"

namespace plat {

uint32_t TickCount();
void SleepMs(uint32_t milliseconds);

struct TimeOfDay {
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t millisecond;
};
TimeOfDay LocalTimeOfDay();

}  // namespace plat
