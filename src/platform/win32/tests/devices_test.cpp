// The Windows backend of the device seam: the device-interface walk on a
// machine without USB printers, and the asynchronous read as the system does
// it (ReadFileEx leaves the record's event alone, completion routines make
// alertable waits return, a cancelled read's routine stays queued), on a
// named pipe standing in for a printer's read pipe.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "test_pipe.h"

namespace qentest {
namespace {

// ------------------------------------------------------------ the walk

TEST(DeviceWalk, BothClassesEndAtTheFirstRecordWithoutPrinters) {
  for (const plat::Guid* cls : {&plat::kGuidUsbDevices, &plat::kGuidUsbPrinting}) {
    plat::DeviceInfoSet set =
        plat::GetClassDevices(*cls, plat::kDigcfPresent | plat::kDigcfDeviceInterface);
    ASSERT_NE(set, nullptr) << GetLastError();
    plat::DeviceInfo info{};
    info.size = plat::kDeviceInfoRecordSize;
    EXPECT_FALSE(plat::EnumDeviceInfo(set, 0, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(plat::err::kNoMoreItems));
    plat::DeviceInterface iface{};
    iface.size = plat::kDeviceInterfaceRecordSize;
    EXPECT_FALSE(plat::EnumDeviceInterface(set, nullptr, *cls, 0, &iface));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(plat::err::kNoMoreItems));
    EXPECT_TRUE(plat::DestroyDeviceInfoSet(set));
  }
}

// ------------------------------------------------------------ reads

// A read pipe, overlapped, and the record of one read on it.
class ReadPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pipe_.Opened()) << GetLastError();
    client_ = pipe_.Client();
    event_ = plat::CreateEventObject(true, false);
    ASSERT_NE(event_, nullptr);
    plat::PrepareAsyncRead(&record_, event_);
  }
  void TearDown() override {
    pipe_.JoinSenders();
    // Lets every completion routine still queued run before the next test.
    while (SleepEx(0, TRUE) == WAIT_IO_COMPLETION) {
    }
    if (event_ != nullptr) plat::CloseObject(event_);
  }

  bool Start() {
    plat::PrepareAsyncRead(&record_, event_);
    return plat::StartAsyncRead(client_, buffer_, sizeof buffer_, &record_);
  }

  TestPipe pipe_{"qen-devices-test"};
  plat::Handle client_ = plat::kInvalidHandle;
  plat::Handle event_ = nullptr;
  plat::AsyncRead record_{};
  uint8_t buffer_[64] = {};
};

TEST_F(ReadPipe, CompletionRoutineEndsTheWaitAndTheEventStaysUnset) {
  ASSERT_TRUE(Start());
  EXPECT_EQ(plat::WaitForObjectAlertable(event_, 100), plat::kWaitTimedOut);
  uint32_t n = 0;
  EXPECT_FALSE(plat::GetAsyncReadResult(client_, &record_, &n, false));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(plat::err::kIoIncomplete));

  ASSERT_TRUE(pipe_.Send("123456789", 9));
  EXPECT_EQ(plat::WaitForObjectAlertable(event_, 5000), plat::kWaitIoCompletion);
  EXPECT_EQ(plat::WaitForObject(event_, 0), plat::kWaitTimedOut);
  ASSERT_TRUE(plat::GetAsyncReadResult(client_, &record_, &n, true));
  EXPECT_EQ(n, 9u);
  EXPECT_EQ(std::memcmp(buffer_, "123456789", 9), 0);
}

// With waiting, the result comes once the read is done, although nothing
// sets the record's event.
TEST_F(ReadPipe, ResultWithWaitingReturnsWhenTheReadIsDone) {
  ASSERT_TRUE(Start());
  pipe_.SendLater("abc", 300);
  uint32_t n = 0;
  EXPECT_TRUE(plat::GetAsyncReadResult(client_, &record_, &n, true));
  EXPECT_EQ(n, 3u);
}

TEST_F(ReadPipe, CancelledReadLeavesItsRoutineQueued) {
  ASSERT_TRUE(Start());
  EXPECT_EQ(plat::WaitForObjectAlertable(event_, 100), plat::kWaitTimedOut);
  EXPECT_TRUE(plat::CancelPendingIo(client_));
  uint32_t n = 5;
  EXPECT_FALSE(plat::GetAsyncReadResult(client_, &record_, &n, true));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(plat::err::kOperationAborted));
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(record_.routineDone);

  // The next alertable wait returns for the cancelled read's routine at once,
  // which marks that read's record, while a new read, with a record of its
  // own, still waits for its bytes.
  plat::AsyncRead next{};
  uint8_t nextBuffer[8] = {};
  plat::PrepareAsyncRead(&next, event_);
  ASSERT_TRUE(plat::StartAsyncRead(client_, nextBuffer, sizeof nextBuffer, &next));
  EXPECT_EQ(plat::WaitForObjectAlertable(event_, 2000), plat::kWaitIoCompletion);
  EXPECT_TRUE(record_.routineDone);
  EXPECT_FALSE(next.routineDone);
  EXPECT_FALSE(plat::GetAsyncReadResult(client_, &next, &n, false));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(plat::err::kIoIncomplete));
  EXPECT_TRUE(plat::CancelPendingIo(client_));
  EXPECT_FALSE(plat::GetAsyncReadResult(client_, &next, &n, true));
  while (SleepEx(0, TRUE) == WAIT_IO_COMPLETION) {
  }
  EXPECT_TRUE(next.routineDone);  // before the record goes with this frame
}

}  // namespace
}  // namespace qentest
