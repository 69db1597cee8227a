#include "channel/packet_reader.h"

#include <cstring>
#include <memory>
#include <vector>

#include "frame/log.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/kernel.h"
#include "platform/system.h"

namespace qen {
namespace {

constexpr uint32_t kReadWaitMs = 1000;
constexpr uint32_t kErrorPauseMs = 500;

// A line that goes to the log at level 1 and to the debugger output.
void LogBoth(const std::string& line) {
  log::LogMessage(log::kTrace, line.c_str(), nullptr);
  plat::DebugOutput(line.c_str());
}

// The stamp with a blank, not a full stop, between time and milliseconds.
template <typename... Args>
void LogStampedBoth(const char* format, Args... args) {
  if (!log::On()) return;
  const log::Stamp stamp = log::Now();
  LogBoth(log::Format(format, stamp.text, stamp.millis, args...));
}

// One read's event, completion record and buffer. A read that has not
// completed is cancelled and its end awaited before the record and the buffer
// go away.
class PendingRead {
 public:
  PendingRead(plat::Handle port, uint32_t size) : port_(port), buffer_(size, 0) {
    event_ = plat::CreateEventObject(true, false);
    plat::PrepareAsyncRead(&record_, event_);
  }
  ~PendingRead() {
    if (started_ && !finished_) {
      plat::CancelPendingIo(port_);
      uint32_t ignored = 0;
      plat::GetAsyncReadResult(port_, &record_, &ignored, true);
    }
    if (event_ != nullptr) plat::CloseObject(event_);
  }
  PendingRead(const PendingRead&) = delete;
  PendingRead& operator=(const PendingRead&) = delete;

  bool Start() {
    started_ = plat::StartAsyncRead(port_, buffer_.data(), static_cast<uint32_t>(buffer_.size()),
                                    &record_);
    return started_;
  }
  uint32_t Wait() { return plat::WaitForObjectAlertable(event_, kReadWaitMs); }
  bool Result(uint32_t* transferred) {
    const bool ok = plat::GetAsyncReadResult(port_, &record_, transferred, true);
    finished_ = true;
    return ok;
  }
  void Cancel() {
    plat::CancelPendingIo(port_);
    uint32_t ignored = 0;
    plat::GetAsyncReadResult(port_, &record_, &ignored, true);
    finished_ = true;
  }
  // A read that failed to start never needs cancelling.
  void Abandon() { finished_ = true; }
  const uint8_t* Data() const { return buffer_.data(); }

 private:
  plat::Handle port_;
  plat::Handle event_ = nullptr;
  plat::AsyncRead record_{};
  std::vector<uint8_t> buffer_;
  bool started_ = false;
  bool finished_ = false;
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

ReadPktResult ReadPkt(plat::Handle hPort, uint8_t* buffer, uint32_t* length, uint32_t size) {
  *length = 0;
  PendingRead read(hPort, size);

  if (!read.Start()) {
    const uint32_t error = plat::LastError();
    LogStampedBoth("%s.%u ReadPkt(): We got bIoPending as true \n");
    if (error == plat::err::kIoPending) {
      const uint32_t wait = read.Wait();
      if (wait == plat::kWaitFailed) {
        LogStampedBoth("%s %u ReadPkt(): WaitForSingleObjectEx failed with error: %d \n",
                       static_cast<int>(plat::LastError()));
        return {false};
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
      read.Cancel();  // timed out, or any other outcome
      return {false};
    }
    read.Abandon();  // nothing was started
    if (error == plat::err::kCrc) {
      LogStampedBoth(
          "%s %u ReadPkt(Pending IO) got WAIT_IO_COMPLETION and ERROR_CRC lasterror from "
          "ReadFileEx() - going to close read handle and return nothing \n");
    } else if (log::On()) {
      LogBoth(log::Format("ReadPkt(): after ReadFileEx() call got lastError:%d \n",
                          static_cast<int>(error)));
    }
    ClosePipe(hPort, "%s %u ReadPkt(Pending IO) error:%d  closing hRead \n");
    return {true};
  }

  LogStampedBoth("%s %u ReadPkt(): we did not get bIoPending\n");
  const uint32_t wait = read.Wait();
  if (wait == plat::kWaitFailed) {
    LogStampedBoth("%s %u ReadPkt(): WaitForSingleObjectEx failed with error: %d \n",
                   static_cast<int>(plat::LastError()));
    return {false};
  }
  if (wait == plat::kWaitTimedOut) {
    read.Cancel();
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
      LogBoth(log::Format("2KUSBDLL: GetOveLappedResult(!IoPending) success currBytesRead :  %d \n",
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
        LogBoth(log::Format("ReadPkt(): after ReadFileEx(not pendingIO) call got lastError:%d \n",
                            static_cast<int>(error)));
      }
      ClosePipe(hPort, "%s %u ReadPkt(not pendingIO) error:%d  closing hRead \n");
    }
    return {true};
  }
  if (log::On()) {
    LogBoth(log::Format("2KUSBDLL: GetOveLappedResult(!IoPending) success currBytesRead :  %d \n",
                        static_cast<int>(n)));
  }
  if (n > 0) Deliver(read, n, buffer, length, size);
  return {false};
}

}  // namespace qen
