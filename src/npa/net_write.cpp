// NetWrite: everything the host sends to a printer. NPA queries wait for the
// printer's answer, NPA print packets for its acknowledgement (resent while
// the printer reports itself busy), raw print data for nothing.
#include "discovery/printer_class.h"
#include "frame/export.h"
#include "frame/guard.h"
#include "frame/locks.h"
#include "frame/log.h"
#include "frame/module_state.h"
#include "frame/printer_registry.h"
#include "frame/shutdown.h"
#include "frame/usb_printer.h"
#include "npa/packet.h"
#include "npa/packet_writer.h"
#include "npa/response_matching.h"
#include "platform/clock.h"
#include "platform/kernel.h"

namespace qen {
namespace {

constexpr uint32_t kBusyPauseMs = 5000;
constexpr int kMaxPrintDataRetries = 30;

// One call's state and its exits.
class NetWriteCall {
 public:
  NetWriteCall(HBIDI handle, UsbPrinter& printer, const uint8_t* data, uint16_t lenData,
               uint8_t* resBuf, uint16_t* resBufLen, uint16_t* status, uint32_t startTick,
               uint16_t capacity)
      : handle_(handle), printer_(printer), io_(printer.ioFactory), data_(data),
        lenData_(lenData), resBuf_(resBuf), resBufLen_(resBufLen), status_(status),
        start_(startTick), capacity_(capacity) {}

  uint32_t Run() {
    QEN_LOG_STAMPED("%s.%u NetWrite[%d]:  Waiting for hmtxNetWrite \n", handle_);
    MutexLock hold(io_.hmtxNetWrite);
    QEN_LOG_STAMPED("%s.%u NetWrite[%d]:  Got hmtxNetWrite \n", handle_);
    switch (*status_) {
      case NON_NPA_PRINT:
        return NonNpaPrint(hold);
      case NPA_QUERY:
        return NpaQuery(hold);
      case NPA_PRINT:
        return NpaPrint(hold);
      default:
        QEN_LOG_STAMPED("%s.%u NetWrite[%d]: switch(*Status) default, timeSpent: %d milli sec\n",
                        handle_, Elapsed());
        return FailureExit(hold);
    }
  }

 private:
  int Elapsed() const { return static_cast<int>(plat::TickCount() - start_); }

  bool Write(const uint8_t* bytes, uint32_t length) {
    return WriteOnce(io_, bytes, length, &bytesWritten_);
  }

  // rspExpected is a word of its own that the read thread reads without a
  // lock; it is stored directly rather than under hmtxDevHbidiMap, which
  // NetShutdown holds while it waits for this call to leave the channel.
  void SetRspExpected(int32_t value) { io_.rspExpected.store(value); }

  // Finishes a stop request that arrived while the call waited for an answer.
  // At shutdown the read thread is being stopped already.
  void ClosingCheck() {
    if (io_.released.load() == 1 && !ShuttingDown()) setThreadToShutdown(handle_, false);
  }

  uint32_t FailureExit(MutexLock& hold) {
    hold.Release();
    QEN_LOG_STAMPED("%s.%u NetWrite[%d]: Exit rc=NET_FAIL, Released hmtxNetWrite\n", handle_);
    return NET_FAIL;
  }

  void DumpExchange() {
    if (!log::On()) return;
    log::DumpData("WRITE    : ", data_, lenData_, false);
    log::DumpData("RESPONSE : ", resBuf_, *resBufLen_, false);
  }

  void DumpWritten(const char* label) {
    if (!log::On()) return;
    log::DumpData(label, data_, bytesWritten_ < lenData_ ? bytesWritten_ : lenData_, false);
    log::DumpToDebugger(data_, lenData_);
  }

  uint32_t NonNpaPrint(MutexLock& hold) {
    *status_ = Write(data_, lenData_) ? NETWRITE_OKAY : NETWRITE_NPAFAIL;
    hold.Release();
    if (log::On()) {
      const log::Stamp stamp = log::Now();
      const std::string first = log::Format(
          *status_ == NETWRITE_NPAFAIL ? "%s.%u NetWrite[%d]: Exiting, NON_NPA_PRINT rc=NETWRITE_NPAFAIL"
                                       : "%s.%u NetWrite[%d]: Exiting, NON_NPA_PRINT rc=NETWRITE_OKAY",
          stamp.text, stamp.millis, handle_);
      log::Logf(log::kTrace, "%s timeSpent: %d milli sec, Released hmtxNetWrite, bytesWritten:%d",
                first.c_str(), Elapsed(), static_cast<int>(bytesWritten_));
    }
    return bytesWritten_;
  }

  uint32_t NpaPrint(MutexLock& hold) {
    uint8_t lastFlags = 0;
    int printDataRetries = 0;
    PrepareForRequest(io_, handle_);
    for (;;) {
      if (!Write(data_, lenData_)) {
        *status_ = NETWRITE_NPAFAIL;
        // A failed attempt during a busy resend cycle counts against the same
        // limit as a busy answer, so a pipe that stays away cannot hold the
        // call for ever.
        if (IsBusy(lastFlags) && printDataRetries < kMaxPrintDataRetries && !ShuttingDown()) {
          ++printDataRetries;
          if (printDataRetries < kMaxPrintDataRetries) continue;
        }
        return FailureExit(hold);
      }
      SetRspExpected(1);
      uint8_t flags = 0;
      const int32_t result = GetResponse(io_, handle_, 0x00, 0x00, nullptr, nullptr, &flags);
      if (result == DEVERR_READFAIL) {
        *status_ = NETWRITE_TIMEOUT;
        SetRspExpected(0);
        QEN_LOG_STAMPED(
            "%s.%u NetWrite[%d]:  NPA_PRINT data gotten NETWRITE_TIMEOUT after waiting for "
            "RESPONSE_WAIT_TIME :%d \n",
            handle_, static_cast<int>(RESPONSE_WAIT_TIME));
        break;
      }
      lastFlags = flags;
      if (!HasErrorBit(flags)) {
        *status_ = NETWRITE_OKAY;
        log::LogSingleLine("NetWrite():  NPA_PRINT data gotten ACK\n");
        SetRspExpected(0);
        break;
      }
      log::LogSingleLine("NetWrite(): NPA_PRINT data gotten error bit set  (flags & 0x80) \n");
      SetRspExpected(0);
      if (IsBusy(flags)) {
        ++printDataRetries;
        QEN_LOG_STAMPED(
            "%s.%u NetWrite[%d]:  NPA_PRINT data gotten flag byte == 0x92 (printer busy, rejected "
            "pkt), so resend the PrintPkt after sleeping for %d ms , printDataRetries:%d \n",
            handle_, static_cast<int>(kBusyPauseMs), printDataRetries);
        plat::SleepMs(kBusyPauseMs);
        if (printDataRetries < kMaxPrintDataRetries && !ShuttingDown()) continue;
      }
      return FailureExit(hold);
    }
    QEN_LOG_STAMPED("%s.%u NetWrite[%d]: timeSpent : %d milli sec \n", handle_, Elapsed());
    log::LogSingleLine("NetWrite(): Released hmtxNetWrite \n");
    ClosingCheck();
    hold.Release();
    return bytesWritten_;
  }

  // The match criterion is bytes 4 and 5 of the query; a query too short to
  // hold them is matched against 0 in their place, never read past its end.
  uint8_t QueryCmd() const { return lenData_ > kNpaCommandOffset ? data_[kNpaCommandOffset] : 0; }
  uint8_t QuerySub() const {
    return lenData_ > kNpaSubCommandOffset ? data_[kNpaSubCommandOffset] : 0;
  }

  // One GetResponse for the query; the length word receives its out length.
  int32_t AwaitAnswer(uint16_t capacity, uint8_t* flags) {
    SetRspExpected(1);
    uint32_t length = capacity;
    const int32_t result =
        GetResponse(io_, handle_, QueryCmd(), QuerySub(), resBuf_, &length, flags);
    SetRspExpected(0);
    *resBufLen_ = static_cast<uint16_t>(length);
    return result;
  }

  void AnsweredQuery(uint8_t flags) {
    if (HasErrorBit(flags)) {
      QEN_LOG_STAMPED("%s.%u NetWrite[%d]:  NPA_QUERY got error bit set \n", handle_);
    }
    *status_ = NETWRITE_OKAY;
    DumpExchange();
  }

  uint32_t NpaQuery(MutexLock& hold) {
    PrepareForRequest(io_, handle_);
    if (!Write(data_, lenData_)) {
      QEN_LOG_STAMPED(
          "%s.%u NetWrite[%d]: ioFactory.Write() failed, timeSpent:%d mili sec, "
          "*Status=NETWRITE_NPAFAIL\n",
          handle_, Elapsed());
      *status_ = NETWRITE_NPAFAIL;
      return FailureExit(hold);
    }
    DumpWritten("Wrote:");
    if (resBuf_ == nullptr) {
      QEN_LOG_STAMPED("%s.%u NetWrite[%d] NPA_QUERY wrote successfully - didn't want reply\n",
                      handle_);
      if (log::On()) {
        log::DumpData("WRITE    : ", data_, lenData_, false);
        log::DumpData("RESPONSE : ", nullptr, 0, false);
      }
      *status_ = NETWRITE_OKAY;
      // The printer answers all the same: the next request waits for that
      // answer and throws it away, rather than take it for its own.
      OweAnswer(io_, QueryCmd(), QuerySub());
      return QueryEnd(hold);
    }
    uint8_t flags = 0;
    if (AwaitAnswer(*resBufLen_, &flags) != DEVERR_READFAIL) {
      AnsweredQuery(flags);
    } else {
      RecoverUnansweredQuery();
    }
    ClosingCheck();
    return QueryEnd(hold);
  }

  // No answer: printers that need it are switched into NPA mode and asked
  // once more.
  void RecoverUnansweredQuery() {
    QEN_LOG_STAMPED(
        "%s.%u NetWrite[%d]: NPA_QUERY (DEVERR_READFAIL) no reply to NPA cmd after %d "
        "millisecs\n",
        handle_, static_cast<int>(RESPONSE_WAIT_TIME));
    if (isCPDPrinter(printer_) || ShuttingDown()) return;
    if (!Write(START_NPA_MODE, kStartNpaModeLength)) {
      QEN_LOG_STAMPED(
          "%s.%u NetWrite[%d]:  NPA_QUERY failed to write NPA cmd to set NPA_MODE ON, error:%d  "
          "\n",
          handle_, static_cast<int>(plat::LastError()));
      return;
    }
    QEN_LOG_STAMPED(
        "%s.%u NetWrite[%d]: DEVERR_READFAIl, so, NPA_QUERY wrote NPA cmd to set NPA_MODE ON\n",
        handle_);
    if (!Write(data_, lenData_)) {
      QEN_LOG_STAMPED("%s.%u NetWrite[%d]:  NPA_QUERY failed to write NPA query, error:%d  \n",
                      handle_, static_cast<int>(plat::LastError()));
      return;
    }
    DumpWritten("Wrote after setting NPA mode:");
    uint8_t flags = 0;
    if (AwaitAnswer(capacity_, &flags) == DEVERR_READFAIL) {
      *status_ = NETWRITE_TIMEOUT;
      QEN_LOG_STAMPED(
          "%s.%u NetWrite[%d]: NPA_QUERY data gotten NETWRITE_TIMEOUT after RESPONSE_WAIT_TIME "
          ":%d\n",
          handle_, static_cast<int>(RESPONSE_WAIT_TIME));
      DumpExchange();
      return;
    }
    AnsweredQuery(flags);
  }

  uint32_t QueryEnd(MutexLock& hold) {
    hold.Release();
    QEN_LOG_STAMPED("%s.%u NetWrite[%d]: timeSpent : %d milli sec, Released hmtxNetWrite \n",
                    handle_, Elapsed());
    return bytesWritten_;
  }

  const HBIDI handle_;
  UsbPrinter& printer_;
  IoFactory& io_;
  const uint8_t* const data_;
  const uint16_t lenData_;
  uint8_t* const resBuf_;
  uint16_t* const resBufLen_;
  uint16_t* const status_;
  const uint32_t start_;
  const uint16_t capacity_;  // the length word's value on entry
  uint32_t bytesWritten_ = 0;
};

uint32_t NetWriteBody(HBIDI handle, uint8_t* data, uint16_t lenData, uint8_t* resBuf,
                      uint16_t* resBufLen, uint32_t function, uint16_t* status) {
  const uint32_t start = plat::TickCount();
  const uint16_t capacity = resBufLen != nullptr ? *resBufLen : 0;
  if (log::On()) {
    const log::Stamp stamp = log::Now();
    log::Logf(log::kTrace,
              "\n\n%s.%u  NetWrite called with HBIDI:%d, lenData:%d, Function:%x resBufLen:%d, "
              "*Status=%d",
              stamp.text, stamp.millis, handle, lenData, function, capacity,
              status != nullptr ? *status : 0);
  }

  // The lookup reads the registry's snapshot and takes no lock: nothing that
  // holds hmtxDevHbidiMap changes the entry, and what NetShutdown tears down
  // under it, the response queue, is guarded by the printer's hmtxNetWrite.
  UsbPrinter* printer = validateBidiHandle(handle);
  if (printer == nullptr) {
    QEN_LOG("Got NetWrite() - Could not validateBidiHandle, returning NET_FAIL");
    return NET_FAIL;
  }
  NetWriteCall call(handle, *printer, data, lenData, resBuf, resBufLen, status, start, capacity);
  return call.Run();
}

}  // namespace
}  // namespace qen

QEN_EXPORT uint32_t QEN_CALL NetWrite(uint32_t hBidi, uint8_t* data, uint32_t lenData,
                                      uint8_t* resBuf, uint16_t* resBufLen, uint32_t Function,
                                      uint16_t* Status) {
  return qen::Guarded<uint32_t>("%s.%uNetWrite Exception\n", NET_FAIL, [&] {
    return qen::NetWriteBody(static_cast<qen::HBIDI>(hBidi), data,
                             static_cast<uint16_t>(lenData), resBuf, resBufLen, Function, Status);
  });
}
