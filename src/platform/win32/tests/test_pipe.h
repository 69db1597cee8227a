// A named byte pipe standing in for a printer's read pipe: its client end is
// opened for reading as the module opens the read pipe (overlapped), and the
// test writes through its server end, at once or from another thread later.
#pragma once

#include <windows.h>

#include <string>
#include <thread>

#include "platform/types.h"

namespace qentest {

class TestPipe {
 public:
  // The pipe's name is made of `tag` and the process id.
  explicit TestPipe(const std::string& tag);
  ~TestPipe();
  TestPipe(const TestPipe&) = delete;
  TestPipe& operator=(const TestPipe&) = delete;

  bool Opened() const { return server_ != INVALID_HANDLE_VALUE && plat::IsValid(client_); }
  plat::Handle Client() const { return client_; }
  // Writes the bytes and waits until they are in the pipe; false if it failed.
  bool Send(const void* data, DWORD size);
  // Writes the text from another thread after `delayMs`.
  void SendLater(std::string text, DWORD delayMs);
  // Waits for the writes started by SendLater.
  void JoinSenders();

 private:
  HANDLE server_ = INVALID_HANDLE_VALUE;
  plat::Handle client_ = plat::kInvalidHandle;
  std::thread sender_;
};

}  // namespace qentest
