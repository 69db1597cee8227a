#include "frame/guard.h"

#include "frame/log.h"

namespace qen {

void LogGuardException(const char* format) {
  if (!log::On()) return;
  const log::Stamp stamp = log::Now();
  log::Logf(log::kTrace, format, stamp.text, stamp.millis);
}

}  // namespace qen
