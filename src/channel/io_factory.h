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

#include "frame/locks.h"
#include "platform/types.h"
#include "qen2kusb.h"

namespace qen {

// One complete response; its size is the response's length.
using ResponseBlock = std::vector<uint8_t>;

// An entry of the response queue: the response, and the number of the last
// request written to the printer when the read thread got its first bytes.
struct QueuedResponse {
  ResponseBlock bytes;
  uint32_t requestNumber = 0;
};

// A query written without a reply buffer: the printer still answers it, and
// that answer must not be taken for the answer to the next request.
struct UnclaimedAnswer {
  bool owed = false;
  uint8_t cmd = 0;  // the match criterion of the query
  uint8_t sub = 0;
  uint32_t writtenTick = 0;
};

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

  // The device interface path every open of the printer's pipes starts from:
  // a copy, since discovery may give the channel a new one at any time (a
  // printer found again under a new path after an unplug). Operations already
  // under way keep the path they copied; the next open takes the new one.
  std::string DeviceName() const;
  void SetDeviceName(const std::string& name);

  // Members as the channel describes them. Handles are zero when their
  // creation failed; a wait on a zero handle fails at once.
  plat::Handle hmtxResponseDeque = nullptr;
  plat::Handle hSemResponse = nullptr;  // initial count 0, maximum 1
  std::deque<QueuedResponse> responseQueue;  // front: the newest
  uint32_t droppedResponses = 0;  // oldest entries dropped from a full queue, not yet reported
  // Counts the requests written (queries and print packets); a response read
  // under an older number came before the request now awaiting its answer.
  std::atomic<uint32_t> requestNumber{0};
  UnclaimedAnswer unclaimed;  // under hmtxNetWrite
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
  // Guards devName only, held for a copy or an assignment.
  KernelMutex pathLock_;
  std::string devName;
};

}  // namespace qen
