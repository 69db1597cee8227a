// The CPU time the whole process has used, for benchmarks that report CPU per
// unit of work beside their floors.
#pragma once

#include <time.h>

namespace benchsupport {

inline double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace benchsupport
