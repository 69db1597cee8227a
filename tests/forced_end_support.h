// For test threads that are ended by force: such a thread leaves behind the
// heap blocks its dropped frames owned (a string being returned, a log line
// being queued), as it does on Windows. LeakSanitizer is told to ignore what
// the calling thread allocates from here on; every other check stays on.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEN_TEST_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QEN_TEST_LSAN 1
#endif

#ifdef QEN_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace qentest {

inline void IgnoreLeaksOfThisThread() {
#ifdef QEN_TEST_LSAN
  __lsan_disable();
#endif
}

// The same for a stretch of one test: what the calling thread allocates while
// the object lives is not reported (the frames a processor fault jumps over
// drop what they owned, as a forced end does).
class LeaksOfThisThreadIgnored {
 public:
  LeaksOfThisThreadIgnored() { IgnoreLeaksOfThisThread(); }
  ~LeaksOfThisThreadIgnored() {
#ifdef QEN_TEST_LSAN
    __lsan_enable();
#endif
  }
  LeaksOfThisThreadIgnored(const LeaksOfThisThreadIgnored&) = delete;
  LeaksOfThisThreadIgnored& operator=(const LeaksOfThisThreadIgnored&) = delete;
};

}  // namespace qentest
