#include "channel/packet_reader.h"

#include <cstring>
#include <memory>
#include <vector>

#include "frame/log.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/kernel.h"

namespace qen {
namespace {

constexpr uint32_t kReadWaitMs = 1000;
constexpr uint32_t kErrorPauseMs = 500;

// The stamp with a blank, not a full stop, between time and milliseconds.
template <typename... Args>
void LogStampedBoth(const char* format, Args... args) {
  if (!log::On()) return;
  const log::Stamp stamp = log::Now();
  log::LogLineAndDebug(log::Format(format, stamp.text, stamp.millis, args...));
}

// One read's event, completion record and buffer.
//
// The completion routine of a read is queued to this thread, also for a read
// that was cancelled, and runs in one of its alertable waits. The record's
// status is final before that, and the system reads the record again when the
// routine runs; the routine then marks the record done. So the record and the
// buffer, which live on the heap, are released only after that mark: until
// then the read is cancelled if need be and the routine let run in short
// alertable waits, and in the unlikely case that it never runs they are left
// allocated rather than freed under the system's feet. Every ReadPkt thus
// returns with nothing of its read left queued to the thread.
//
// An alertable wait can still end for a completion that is not this read's,
// and the record's event is not set for ReadFileEx reads: a wait counts only
// when this read's status is final, and the result is asked for only then, as
// asking with waiting for a read still in progress would block on an event
// nobody sets.
class PendingRead {
 public:
  PendingRead(plat::Handle port, uint32_t size) : port_(port), io_(new Io(size)) {
    event_ = plat::CreateEventObject(true, false);
    plat::PrepareAsyncRead(&io_->record, event_);
  }
  ~PendingRead() {
    if (started_ && !AwaitRoutine()) Leak();
    if (event_ != nullptr) plat::CloseObject(event_);
  }
  PendingRead(const PendingRead&) = delete;
  PendingRead& operator=(const PendingRead&) = delete;

  // Whether the read has its event; without one it cannot be waited for.
  bool Ready() const { return event_ != nullptr; }

  // False with the last error set when the read did not start; a read that
  // reports 997 (pending) did start.
  bool Start() {
    const bool ok = plat::StartAsyncRead(port_, io_->buffer.data(),
                                         static_cast<uint32_t>(io_->buffer.size()), &io_->record);
    started_ = ok || plat::LastError() == plat::err::kIoPending;
    return ok;
  }

  // Waits up to kReadWaitMs for this read: kWaitSignalled or kWaitIoCompletion
  // once it has completed, kWaitTimedOut, or kWaitFailed. The wait is one
  // alertable wait; a routine queued to the thread that is not this read's
  // (a shutdown waking the thread) ends it early, and with a stop check that
  // says stop the wait then ends as timed out, so that a reader asked to stop
  // need not sit out the whole wait.
  uint32_t Wait(StopCheck stop) {
    const uint32_t start = plat::TickCount();
    for (;;) {
      const uint32_t spent = plat::TickCount() - start;
      const uint32_t left = spent < kReadWaitMs ? kReadWaitMs - spent : 0;
      const uint32_t wait = plat::WaitForObjectAlertable(event_, left);
      const bool woken = (wait == plat::kWaitSignalled || wait == plat::kWaitIoCompletion) &&
                         !Completed();
      if (wait != plat::kWaitTimedOut && !woken) return wait;
      if (wait == plat::kWaitTimedOut || left == 0) return plat::kWaitTimedOut;
      if (stop != nullptr && stop()) return plat::kWaitTimedOut;
    }
  }

  // The completed read's result.
  bool Result(uint32_t* transferred) {
    return plat::GetAsyncReadResult(port_, &io_->record, transferred, true);
  }

  // After a timed-out wait: cancels the read and lets its routine run. A read
  // that completed meanwhile keeps its result: true, with the count, when it
  // brought bytes.
  bool CancelKeepingBytes(uint32_t* transferred) {
    *transferred = 0;
    if (!AwaitRoutine()) {
      Leak();
      return false;
    }
    const uint32_t saved = plat::LastError();
    const bool ok = plat::GetAsyncReadResult(port_, &io_->record, transferred, false);
    plat::SetLastErrorCode(saved);
    return ok && *transferred > 0;
  }

  const uint8_t* Data() const { return io_->buffer.data(); }

 private:
  struct Io {
    explicit Io(uint32_t size) : buffer(size, 0) {}
    plat::AsyncRead record{};
    std::vector<uint8_t> buffer;
  };

  // The read's status is final (its routine may still be queued).
  bool Completed() {
    uint32_t ignored = 0;
    const uint32_t saved = plat::LastError();
    const bool done = plat::GetAsyncReadResult(port_, &io_->record, &ignored, false) ||
                      plat::LastError() != plat::err::kIoIncomplete;
    plat::SetLastErrorCode(saved);
    return done;
  }

  // Cancels the read unless it has completed, then waits in short alertable
  // slices until its completion routine has run. False if it never did.
  bool AwaitRoutine() {
    if (io_->record.routineDone) return true;
    const uint32_t saved = plat::LastError();
    if (!Completed()) plat::CancelPendingIo(port_);
    constexpr uint32_t kCancelSliceMs = 10;
    constexpr int kCancelSlices = 200;
    for (int i = 0; i < kCancelSlices && !io_->record.routineDone; ++i) {
      // An event set at completion would end every wait at once without
      // letting the routine run; once the status is final it is not set again.
      if (Completed()) plat::ResetEventObject(event_);
      plat::WaitForObjectAlertable(event_, kCancelSliceMs);
    }
    plat::SetLastErrorCode(saved);
    return io_->record.routineDone;
  }

  // Record and buffer stay with the system for good; so does the event.
  void Leak() {
    io_.release();
    event_ = nullptr;
    started_ = false;
  }

  plat::Handle port_;
  plat::Handle event_ = nullptr;
  std::unique_ptr<Io> io_;
  bool started_ = false;
};

void Deliver(const PendingRead& read, uint32_t n, uint8_t* buffer, uint32_t* length,
             uint32_t size) {
  if (n > size) n = size;
  std::memcpy(buffer, read.Data(), n);
  *length = n;
  LogStampedBoth("%s %u ReadPkt(): readBuffer copied into resBuf; resBuf is: \n");
  log::DumpData("ReadPkt(): resBuf: ", buffer, n, false);
  log::DumpToDebugger(buffer, static_cast<uint16_t>(n));
}

// Closes the pipe after a read error and pauses; a failed close is logged
// instead of the pause.
void ClosePipe(plat::Handle port, const char* closeErrorFormat) {
  if (plat::CloseObject(port)) {
    plat::SleepMs(kErrorPauseMs);
  } else {
    LogStampedBoth(closeErrorFormat, static_cast<int>(plat::LastError()));
  }
}

}  // namespace

ReadPktResult ReadPkt(plat::Handle hPort, uint8_t* buffer, uint32_t* length, uint32_t size,
                      StopCheck stop) {
  *length = 0;
  PendingRead read(hPort, size);
  if (!read.Ready()) return {false};

  if (!read.Start()) {
    const uint32_t error = plat::LastError();
    LogStampedBoth("%s.%u ReadPkt(): We got bIoPending as true \n");
    if (error == plat::err::kIoPending) {
      const uint32_t wait = read.Wait(stop);
      if (wait == plat::kWaitFailed) {
        LogStampedBoth("%s %u ReadPkt(): WaitForSingleObjectEx failed with error: %d \n",
                       static_cast<int>(plat::LastError()));
        return {false};  // the read is cancelled on the way out
      }
      if (wait == plat::kWaitSignalled || wait == plat::kWaitIoCompletion) {
        uint32_t n = 0;
        if (!read.Result(&n)) {
          LogStampedBoth("%s %u ReadPkt(): GetOveLappedResult failed with error: %d \n",
                         static_cast<int>(plat::LastError()));
          return {false};
        }
        if (n > 0) Deliver(read, n, buffer, length, size);
        return {false};
      }
      if (wait == plat::kWaitTimedOut) {
        uint32_t n = 0;
        if (read.CancelKeepingBytes(&n)) Deliver(read, n, buffer, length, size);
      }
      return {false};  // any other outcome: the read is cancelled on the way out
    }
    if (error == plat::err::kCrc) {
      LogStampedBoth(
          "%s %u ReadPkt(Pending IO) got WAIT_IO_COMPLETION and ERROR_CRC lasterror from "
          "ReadFileEx() - going to close read handle and return nothing \n");
    } else if (log::On()) {
      log::LogLineAndDebug(log::Format("ReadPkt(): after ReadFileEx() call got lastError:%d \n",
                          static_cast<int>(error)));
    }
    ClosePipe(hPort, "%s %u ReadPkt(Pending IO) error:%d  closing hRead \n");
    return {true};
  }

  LogStampedBoth("%s %u ReadPkt(): we did not get bIoPending\n");
  const uint32_t wait = read.Wait(stop);
  if (wait == plat::kWaitFailed) {
    LogStampedBoth("%s %u ReadPkt(): WaitForSingleObjectEx failed with error: %d \n",
                   static_cast<int>(plat::LastError()));
    return {false};
  }
  if (wait == plat::kWaitTimedOut) {
    uint32_t n = 0;
    if (read.CancelKeepingBytes(&n)) Deliver(read, n, buffer, length, size);
    return {false};
  }
  if (wait != plat::kWaitSignalled && wait != plat::kWaitIoCompletion) return {false};

  uint32_t n = 0;
  if (wait == plat::kWaitSignalled) {
    const bool ok = read.Result(&n);
    if (!ok) {
      LogStampedBoth("%s %u ReadPkt(): GetOveLappedResult failed with error: %d \n",
                     static_cast<int>(plat::LastError()));
    }
    if (log::On()) {
      log::LogLineAndDebug(log::Format("2KUSBDLL: GetOveLappedResult(!IoPending) success currBytesRead :  %d \n",
                          static_cast<int>(n)));
    }
    if (ok && n > 0) {
      Deliver(read, n, buffer, length, size);
      return {false};
    }
    // Otherwise on as for a completion notification.
  }

  n = 0;
  if (!read.Result(&n)) {
    const uint32_t error = plat::LastError();
    if (error == plat::err::kCrc) {
      LogStampedBoth(
          "%s %u ReadPkt(!Pending IO) got WAIT_IO_COMPLETION and ERROR_CRC lasterror from "
          "ReadFileEx() - going to close read handle and return nothing \n");
      ClosePipe(hPort, "%s %u ReadPkt(Pending IO) error:%d  closing hRead \n");
    } else {
      if (log::On()) {
        log::LogLineAndDebug(log::Format("ReadPkt(): after ReadFileEx(not pendingIO) call got lastError:%d \n",
                            static_cast<int>(error)));
      }
      ClosePipe(hPort, "%s %u ReadPkt(not pendingIO) error:%d  closing hRead \n");
    }
    return {true};
  }
  if (log::On()) {
    log::LogLineAndDebug(log::Format("2KUSBDLL: GetOveLappedResult(!IoPending) success currBytesRead :  %d \n",
                        static_cast<int>(n)));
  }
  if (n > 0) Deliver(read, n, buffer, length, size);
  return {false};
}

PacketRead PipePacketSource::ReadPkt(uint8_t* buffer, uint32_t size) {
  PacketRead read;
  if (closed_) {
    read.pipeClosed = true;
    return read;
  }
  closed_ = qen::ReadPkt(hPort_, buffer, &read.length, size, stop_).pipeClosed;
  read.pipeClosed = closed_;
  return read;
}

}  // namespace qen
