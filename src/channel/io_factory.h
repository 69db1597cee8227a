// A printer's channel: its device path, the locks that serialise its pipes and
// its response queue, the queue itself, the host's callback for unsolicited
// packets, the read thread's handle, and the flags through which host threads
// and the read thread coordinate.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"
#include "qen2kusb.h"

namespace qen {

// One complete response; its size is the response's length.
using ResponseBlock = std::vector<uint8_t>;

struct ReadThreadState;

class IoFactory {
 public:
  explicit IoFactory(std::string devName);
  virtual ~IoFactory();
  IoFactory(const IoFactory&) = delete;
  IoFactory& operator=(const IoFactory&) = delete;

  // One control-pipe request: open the control pipe, run the request under
  // the control lock, close the pipe. 1 when the request succeeded, else 0.
  uint32_t ControlRequest(uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                          uint32_t* bytesReturned);

  const std::string& DeviceName() const { return devName; }

  // Members as the channel describes them. Handles are zero when their
  // creation failed; a wait on a zero handle fails at once.
  plat::Handle hmtxResponseDeque = nullptr;
  plat::Handle hSemResponse = nullptr;  // initial count 0, maximum 1
  std::deque<ResponseBlock> responseQueue;
  plat::Handle hmtxNetWrite = nullptr;
  std::atomic<int32_t> rspExpected{0};
  std::atomic<int32_t> released{1};
  std::atomic<QEN_PACKET_CALLBACK> pfnCallBack{nullptr};
  plat::Handle hmtxDev = nullptr;
  plat::Handle hmtxRead = nullptr;  // created with the others; nothing takes it
  plat::Handle hmtxWrite = nullptr;
  plat::Handle controlLock = nullptr;  // the same mutex as hmtxDev
  std::atomic<plat::Handle> writePipe{nullptr};    // PIPE00 of the write in progress
  std::atomic<plat::Handle> controlPipe{nullptr};  // control pipe of the request in progress
  std::atomic<plat::Handle> hReadThread{nullptr};
  std::atomic<uint32_t> readThreadId{0};
  // The running read thread's own state (see read_thread.h). The thread puts
  // it here when it starts and takes it back when it ends; only a thread
  // ended by force leaves it behind, for the one that ended it to free. One
  // thread's state is never replaced by another's.
  std::atomic<ReadThreadState*> readState{nullptr};

 private:
  std::string devName;
};

}  // namespace qen
