// The module's packet reader on Windows, on a named pipe opened as the read
// pipe is (overlapped): reads that time out and are cancelled, then reads
// that deliver. A read's completion routine runs in one of the thread's
// alertable waits and the system reads the read's record then; the reader
// must release record and buffer only after that. Here its allocations get
// pages of their own, which are decommitted (never reused) when released, so
// any later touch of them is an access violation, reported and fatal.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "channel/packet_reader.h"
#include "test_pipe.h"

namespace qentest {
namespace {

// ------------------------------------------------------------ paged blocks

// The thread whose allocations go to pages of their own (0: none).
std::atomic<DWORD> g_pagedThread{0};
std::atomic<long> g_pagedAllocations{0};
std::atomic<long> g_pagedReleases{0};
// Bases of released paged blocks; each block reserves one allocation unit.
constexpr int kMaxReleased = 4096;
std::atomic<uintptr_t> g_released[kMaxReleased];
std::atomic<int> g_releasedCount{0};
constexpr uintptr_t kAllocationUnit = 64 * 1024;

bool InPagedMode() {
  const DWORD thread = g_pagedThread.load();
  return thread != 0 && thread == GetCurrentThreadId();
}

void* PagedAllocate(size_t size) {
  void* block = VirtualAlloc(nullptr, size == 0 ? 1 : size, MEM_RESERVE | MEM_COMMIT,
                             PAGE_READWRITE);
  if (block == nullptr) throw std::bad_alloc();
  g_pagedAllocations.fetch_add(1);
  return block;
}

// A block of ours starts its own reservation; heap blocks never do.
bool IsPagedBlock(void* p) {
  MEMORY_BASIC_INFORMATION info;
  return VirtualQuery(p, &info, sizeof info) == sizeof info && info.AllocationBase == p &&
         info.State == MEM_COMMIT && info.Type == MEM_PRIVATE;
}

void PagedRelease(void* p) {
  MEMORY_BASIC_INFORMATION info;
  VirtualQuery(p, &info, sizeof info);
  VirtualFree(p, info.RegionSize, MEM_DECOMMIT);  // stays reserved: never handed out again
  const int slot = g_releasedCount.fetch_add(1);
  if (slot < kMaxReleased) g_released[slot].store(reinterpret_cast<uintptr_t>(p));
  g_pagedReleases.fetch_add(1);
}

LONG CALLBACK ReportReleasedBlockAccess(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD* record = exception->ExceptionRecord;
  if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const uintptr_t address = record->ExceptionInformation[1];
  const int count = g_releasedCount.load();
  for (int i = 0; i < count && i < kMaxReleased; ++i) {
    const uintptr_t base = g_released[i].load();
    if (address >= base && address - base < kAllocationUnit) {
      std::fprintf(stderr,
                   "FATAL: a released block of the packet reader was %s at %p (offset %u), "
                   "from code at %p\n",
                   record->ExceptionInformation[0] == 1 ? "written" : "read",
                   reinterpret_cast<void*>(address), static_cast<unsigned>(address - base),
                   record->ExceptionAddress);
      std::fflush(stderr);
      TerminateProcess(GetCurrentProcess(), 3);
    }
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

// Allocations of the calling thread get pages of their own while it lives.
// Released blocks stay watched for the rest of the program.
class PagedAllocations {
 public:
  PagedAllocations() {
    static void* const handler = AddVectoredExceptionHandler(1, &ReportReleasedBlockAccess);
    (void)handler;
    g_pagedThread.store(GetCurrentThreadId());
  }
  ~PagedAllocations() { g_pagedThread.store(0); }
  PagedAllocations(const PagedAllocations&) = delete;
  PagedAllocations& operator=(const PagedAllocations&) = delete;
};

}  // namespace
}  // namespace qentest

// The replaceable allocation functions of this test program. The other forms
// (arrays, sized, nothrow) come here through the runtime's own definitions.
void* operator new(std::size_t size) {
  if (qentest::InPagedMode()) return qentest::PagedAllocate(size);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if (qentest::IsPagedBlock(p)) {
    qentest::PagedRelease(p);
    return;
  }
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace qentest {
namespace {

// ------------------------------------------------------------ the reader

class PacketReader : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pipe_.Opened()) << GetLastError(); }

  // One ReadPkt with the reader's allocations on pages of their own; then
  // every block it allocated is released, and no completion routine of its
  // read is left queued to this thread.
  uint32_t Read(uint32_t size = 32) {
    std::memset(buffer_, 0x77, sizeof buffer_);
    uint32_t length = 99;
    const long allocatedBefore = g_pagedAllocations.load();
    const long releasedBefore = g_pagedReleases.load();
    {
      PagedAllocations paged;
      EXPECT_FALSE(qen::ReadPkt(pipe_.Client(), buffer_, &length, size).pipeClosed);
    }
    EXPECT_GE(g_pagedAllocations.load() - allocatedBefore, 1);
    EXPECT_EQ(g_pagedReleases.load() - releasedBefore, g_pagedAllocations.load() - allocatedBefore)
        << "a block of the read was kept";
    EXPECT_EQ(SleepEx(0, TRUE), 0u) << "a completion routine is still queued";
    return length;
  }

  TestPipe pipe_{"qen-packet-reader-test"};
  uint8_t buffer_[64] = {};
};

TEST_F(PacketReader, TimedOutReadsAreCancelledAndLaterReadsDeliver) {
  for (int i = 0; i < 3; ++i) {
    const DWORD start = GetTickCount();
    EXPECT_EQ(Read(), 0u);
    EXPECT_GE(GetTickCount() - start, 990u);  // the tick count has coarse steps
    EXPECT_EQ(buffer_[0], 0x77);
  }

  // Bytes already there are delivered at once.
  ASSERT_TRUE(pipe_.Send("123456789", 9));
  EXPECT_EQ(Read(), 9u);
  EXPECT_EQ(std::memcmp(buffer_, "123456789", 9), 0);
  EXPECT_EQ(buffer_[9], 0x77);

  // Bytes that come during the wait end it; at most the size is read.
  pipe_.SendLater("late", 300);
  EXPECT_EQ(Read(2), 2u);
  EXPECT_EQ(std::memcmp(buffer_, "la", 2), 0);
  pipe_.JoinSenders();
  EXPECT_EQ(Read(), 2u);
  EXPECT_EQ(std::memcmp(buffer_, "te", 2), 0);

  EXPECT_EQ(Read(), 0u);  // and a time-out again
}

}  // namespace
}  // namespace qentest
