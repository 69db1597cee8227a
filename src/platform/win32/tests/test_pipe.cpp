/*
 * Makes a named byte pipe and owns both of its ends: the constructor opens the client straight
 * after creating the server, and what Send writes to the server comes out at the client. SendLater
 * runs Send on the one sender thread, which is joined before a new one replaces it and before the
 * destructor closes the handles.
 */
#include "test_pipe.h"

#include "platform/files.h"
#include "platform/kernel.h"

namespace qentest {

TestPipe::TestPipe(const std::string& tag) {
  const std::string name = "\\\\.\\pipe\\" + tag + "-" + std::to_string(GetCurrentProcessId());
  server_ = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                             PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  if (server_ == INVALID_HANDLE_VALUE) return;
  client_ = plat::OpenPath(name.c_str(), plat::kGenericRead, 0, nullptr, plat::kOpenExisting,
                           FILE_FLAG_OVERLAPPED, nullptr);
}

TestPipe::~TestPipe() {
  JoinSenders();
  if (plat::IsValid(client_)) plat::CloseObject(client_);
  if (server_ != INVALID_HANDLE_VALUE) CloseHandle(server_);
}

bool TestPipe::Send(const void* data, DWORD size) {
  OVERLAPPED o{};
  o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD n = 0;
  bool ok = WriteFile(server_, data, size, &n, &o) != FALSE;
  // An overlapped write may still be pending here; waiting for it keeps the event, the OVERLAPPED
  // and the caller's data alive until the system has finished with them.
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    ok = GetOverlappedResult(server_, &o, &n, TRUE) != FALSE;
  }
  CloseHandle(o.hEvent);
  return ok && n == size;
}

void TestPipe::SendLater(std::string text, DWORD delayMs) {
  // Assigning to a std::thread that is still joinable would end the program through
  // std::terminate.
  JoinSenders();
  sender_ = std::thread([this, text = std::move(text), delayMs] {
    Sleep(delayMs);
    Send(text.data(), static_cast<DWORD>(text.size()));
  });
}

void TestPipe::JoinSenders() {
  if (sender_.joinable()) sender_.join();
}

}  // namespace qentest
