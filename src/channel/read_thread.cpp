#include "channel/read_thread.h"

#include <memory>
#include <string>
#include <utility>

#include "channel/packet_reader.h"
#include "channel/reassembly.h"
#include "channel/response_queue.h"
#include "discovery/filtered_open.h"
#include "discovery/usb_enumerator.h"
#include "frame/locks.h"
#include "frame/log.h"
#include "frame/module_threads.h"
#include "frame/module_state.h"
#include "frame/usb_printer.h"
#include "npa/packet.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/system.h"

namespace qen {
namespace {

constexpr uint32_t kOpenRetryPauseMs = 100;
constexpr uint32_t kEndPollMs = 10;
constexpr uint32_t kShareReadWrite = plat::kFileShareRead | plat::kFileShareWrite;

// The request number a response is stamped with: the one current when the
// first of its bytes was read. A pass that begins with bytes kept from the
// previous pass takes the number of the read that brought them.
class ArrivalStamp {
 public:
  void StartPass(bool bytesKept) { passHasBytes_ = bytesKept; pass_ = lastRead_; }
  void BytesRead(uint32_t requestNumber) {
    lastRead_ = requestNumber;
    if (!passHasBytes_) pass_ = requestNumber;
    passHasBytes_ = true;
  }
  uint32_t Pass() const { return pass_; }

 private:
  bool passHasBytes_ = false;
  uint32_t pass_ = 0;
  uint32_t lastRead_ = 0;
};

// The read pipe of one pass, ended early when the module shuts down: a read
// waiting when dllProcessDetach is set is woken by NetShutdown, no further read is
// started, and the pass ends without a response as if the pipe had gone. So
// NetShutdown finds the thread ended by itself rather than ending it by force.
//
// It also notes under which request number the pass got its first bytes (see
// ArrivalStamp), so that a response can be told from the answer to a request
// written after it was read.
class PassSource : public PacketSource {
 public:
  PassSource(plat::Handle hPort, const IoFactory& io, ArrivalStamp& stamp)
      : pipe_(hPort, &ShuttingDown), io_(io), stamp_(stamp) {}
  PacketRead ReadPkt(uint8_t* buffer, uint32_t size) override {
    if (ShuttingDown()) {
      PacketRead stop;
      stop.pipeClosed = true;
      return stop;
    }
    const PacketRead read = pipe_.ReadPkt(buffer, size);
    if (read.length != 0) stamp_.BytesRead(io_.requestNumber.load());
    return read;
  }
  // Whether the packet reader closed the pipe after a read error.
  bool PipeClosed() const { return pipe_.PipeClosed(); }

 private:
  PipePacketSource pipe_;
  const IoFactory& io_;
  ArrivalStamp& stamp_;
};

enum class OpenOutcome { Opened, GaveUp, ShutDown };

// Opens PIPE01 with two attempts 100 ms apart, then a refresh of the registry
// by a global enumeration, repeated until MAX_TIME_TO_OPEN has passed since
// the pass began. Whether the printer was released is not looked at here;
// a shutdown ends the attempts.
OpenOutcome OpenReadPipe(const IoFactory& io, HBIDI handle, uint32_t passStart,
                         plat::Handle* hPort) {
  for (;;) {
    // The enumeration may have given the printer a new path (plugged in again).
    const std::string path = io.DeviceName() + "\\PIPE01";
    for (int attempt = 0; attempt < 2; ++attempt) {
      *hPort = myCreateFile(path.c_str(), plat::kGenericRead, kShareReadWrite, nullptr,
                            plat::kOpenExisting, plat::kFileFlagOverlapped, nullptr);
      if (*hPort != plat::kInvalidHandle) return OpenOutcome::Opened;
      if (log::On()) {
        const uint32_t error = plat::LastError();
        plat::DebugOutput("OpenUsbHandle():CreateFile Failed to give a handle to PIPE01 \n");
        const log::Stamp stamp = log::Now();
        log::LogLineAndDebug(log::Format("%s.%u OpenUsbHandle(): failed to otabin handle to %s error: %d\n",
                                         stamp.text, stamp.millis, path.c_str(),
                                         static_cast<int>(error)));
      }
      plat::SleepMs(kOpenRetryPauseMs);
    }
    QEN_LOG("USB32DLL: ReadPort[%d]: OpenUsbHandle(ReadPipe) gave a INVALID HANDLE to hPort, so "
            "going to do global enum to refresh",
            handle);
    plat::SleepMs(kOpenRetryPauseMs);
    RunGlobalEnumeration();
    if (plat::TickCount() - passStart > MAX_TIME_TO_OPEN) return OpenOutcome::GaveUp;
    if (ShuttingDown()) return OpenOutcome::ShutDown;
  }
}

// Hands the response in state.delivering on: unsolicited packets to the
// host's callback (dropped when there is none), everything else to the front
// of the queue.
void Deliver(HBIDI handle, ReadThreadState& state, uint32_t requestNumber) {
  QEN_LOG("USB2KDLL: ReadPort(): after reallocing responseBuf size is :%d \n",
          static_cast<int>(state.delivering.size()));
  // Entries are never erased and the lookup reads the registry's snapshot, so
  // it needs no lock; the thread took hmtxDevPortNameMap once at its start.
  UsbPrinter* const printer = validateBidiHandle(handle);
  if (printer == nullptr) return;
  IoFactory& io = printer->ioFactory;
  ResponseBlock& block = state.delivering;
  if (IsUnsolicited(block.data(), block.size())) {
    const QEN_PACKET_CALLBACK callBack = io.pfnCallBack.load();
    if (callBack != nullptr) callBack(handle, block.data(), static_cast<uint32_t>(block.size()));
    ResponseBlock().swap(block);
    return;
  }
  QueueResponse(io, handle, std::move(block), requestNumber);
  ResponseBlock().swap(block);
}

// Puts the new thread's state into the channel, which keeps it for the
// thread's life; null when the channel still holds the state of an earlier
// thread of the printer, which that thread may still use.
ReadThreadState* KeepOwnState(IoFactory& io, std::unique_ptr<ReadThreadState> state) {
  ReadThreadState* empty = nullptr;
  if (!io.readState.compare_exchange_strong(empty, state.get())) return nullptr;
  return state.release();  // the channel's slot owns it from here on
}

// Frees the thread's own state at its end, and only its own.
void FreeOwnState(IoFactory& io, ReadThreadState* own) {
  ReadThreadState* expected = own;
  if (!io.readState.compare_exchange_strong(expected, nullptr)) return;
  std::unique_ptr<ReadThreadState> mine(own);
}

// The thread's own handle: closed by the thread itself unless shutdown has
// taken it over, then hReadThread is zero for the next start.
void GiveUpOwnHandle(IoFactory& io, HBIDI handle, bool openGaveUp) {
  const plat::Handle own = io.hReadThread.exchange(nullptr);
  if (own == nullptr) return;
  if (plat::CloseObject(own)) {
    if (!openGaveUp) {
      QEN_LOG("ReadPort[hBidi:%d](), Closed readThread handle:%d \n", handle, log::HandleNumber(own));
    }
    return;
  }
  const int error = static_cast<int>(plat::LastError());
  if (openGaveUp) {
    QEN_LOG_STAMPED("%s.%u ReadPort[hBidi:%d](), Error:%d Closing readThread handle:%d \n",
                    handle, error, log::HandleNumber(own));
  } else {
    QEN_LOG("ReadPort[hBidi:%d](), Error:%d Closing readThread handle:%d,  \n", handle, error,
            log::HandleNumber(own));
  }
}

// Everything the thread does; returns with its own objects released, so that
// the thread can end itself (ending it skips the destructors of its frames).
void RunReadThread(HBIDI handle) {
  UsbPrinter* printer = nullptr;
  ReadThreadState* state = nullptr;
  {
    MutexLock hold(hmtxDevPortNameMap);
    if (hold.Held()) printer = validateBidiHandle(handle);
    if (printer == nullptr) {
      hold.Release();
      QEN_LOG("ReadThread - Could not validateBidiHandle, returning NET_FAIL");
      QEN_LOG_STAMPED("%s.%u ReadPort[hBidi:%d](), going to call _endthreadex \n", handle);
      return;
    }
    state = KeepOwnState(printer->ioFactory,
                         std::make_unique<ReadThreadState>(printer->readPktSize()));
    QEN_LOG_STAMPED("%s.%u ReadPort[hBidi:%d](), readPktSize: \n", handle);
  }
  IoFactory& io = printer->ioFactory;
  if (state == nullptr) {
    QEN_LOG("ReadPort[hBidi:%d](), the state of an earlier readThread is still in use \n",
            handle);
  }

  ArrivalStamp stamp;
  bool openGaveUp = false;
  while (state != nullptr && (io.released.load() == 0 || io.rspExpected.load() != 0) &&
         !ShuttingDown()) {
    const uint32_t passStart = plat::TickCount();
    plat::Handle hPort = plat::kInvalidHandle;
    const OpenOutcome opened = OpenReadPipe(io, handle, passStart, &hPort);
    if (opened == OpenOutcome::GaveUp) {
      openGaveUp = true;
      break;
    }
    if (opened == OpenOutcome::ShutDown) break;

    stamp.StartPass(state->reassembler.SecondResBufCurrentLen() != 0);
    PassSource source(hPort, io, stamp);
    const AssembledResponse response = state->reassembler.ReadResponse(source);
    // Closed exactly once: by the packet reader after a read error, else here,
    // whether or not the pass produced anything.
    if (!source.PipeClosed()) plat::CloseObject(hPort);
    if (response.offset == 0) continue;
    state->delivering.assign(response.data, response.data + response.offset);
    Deliver(handle, *state, stamp.Pass());
  }
  FreeOwnState(io, state);

  if (openGaveUp) {
    QEN_LOG_STAMPED(
        "%s.%u ReadPort[hBidi:%d](), we waited MAX_TIME_TO_OPEN HANDLE (%d min) and commiting "
        "suicide \n",
        handle, 2);
  } else {
    QEN_LOG_STAMPED(
        "%s.%u ReadPort[hBidi:%d](), we got released or dllProcessDetach, so going to commit "
        "suicide \n",
        handle);
  }
  GiveUpOwnHandle(io, handle, openGaveUp);
  QEN_LOG_STAMPED("%s.%u ReadPort[hBidi:%d](), going to call _endthreadex  after setting handle to NULL\n",
                  handle);
}

}  // namespace

uint32_t ReadPort(void* argument) {
  const HBIDI handle = static_cast<HBIDI>(reinterpret_cast<uintptr_t>(argument));
  RunReadThread(handle);
  LeaveModuleThread();
}

plat::Handle StartReadThread(IoFactory& io, HBIDI handle) {
  if (ShuttingDown() || io.hReadThread.load() != nullptr) return nullptr;
  uint32_t threadId = 0;
  void* const argument = reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
  const plat::Handle thread = StartModuleThread(&ReadPort, argument, &threadId);
  if (thread == nullptr) return nullptr;
  io.readThreadId.store(threadId);
  io.hReadThread.store(thread);
  // NetShutdown sets its flag before it looks at hReadThread, and this looks
  // at the flag after storing the handle: a shutdown that began meanwhile may
  // have passed this printer. The thread has run nothing of the module yet;
  // it is ended here rather than left to run after the shutdown. When the
  // handle is gone already, NetShutdown has taken it over and ends it.
  if (ShuttingDown()) {
    if (io.hReadThread.exchange(nullptr) != nullptr) {
      plat::TerminateThreadObject(thread, 0);
      plat::CloseObject(thread);
    }
    return nullptr;
  }
  plat::ResumeStartedThread(thread);
  return thread;
}

void FreeStateOfEndedReadThread(IoFactory& io) {
  std::unique_ptr<ReadThreadState> left(io.readState.exchange(nullptr));
}

bool CalledOnReadThread(const IoFactory& io) {
  return io.hReadThread.load() != nullptr && io.readThreadId.load() == plat::CurrentThreadId();
}

bool WaitForReadThreadEnd(IoFactory& io, uint32_t timeoutMs) {
  const uint32_t start = plat::TickCount();
  while (io.hReadThread.load() != nullptr) {
    if (plat::TickCount() - start >= timeoutMs) return false;
    plat::SleepMs(kEndPollMs);
  }
  return true;
}

}  // namespace qen
