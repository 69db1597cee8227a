#include "channel/io_factory.h"

#include <memory>

#include "channel/pipe_open.h"
#include "channel/read_thread.h"
#include "frame/command.h"
#include "frame/log.h"
#include "platform/kernel.h"

namespace qen {
namespace {

plat::Handle CreateMember(const char* failureText) {
  plat::Handle mutex = plat::CreateMutexObject();
  if (mutex == nullptr) log::DebugPrintf(failureText, static_cast<int>(plat::LastError()));
  return mutex;
}

}  // namespace

// Every printer gets the full set of members, whatever form its path has:
// discovery only ever passes device interface paths, and a printer without
// its locks could not be used safely.
IoFactory::IoFactory(std::string name) : devName(std::move(name)) {
  hmtxDev = CreateMember("USB32DLL: CreateMutex()  for hmtxDev failed with LastError:%d\n");
  controlLock = hmtxDev;
  hmtxRead = CreateMember("USB32DLL: CreateMutex()  for hmtxRead failed with LastError:%d\n");
  hmtxWrite = CreateMember("USB32DLL: CreateMutex()  for hmtxWrite failed with LastError:%d\n");
  hmtxNetWrite =
      CreateMember("USB32DLL: CreateMutex()  for hmtxNetWrite failed with LastError:%d\n");
  hmtxResponseDeque =
      CreateMember("USB32DLL: CreateMutex()  for hmtxResponseDeque failed with LastError:%d\n");
  hSemResponse = plat::CreateSemaphoreObject(0, 1);
  if (hSemResponse == nullptr) log::DebugPrintf(" USB32DLL: CreateSemaphore hSemResponse failed\n");
}

// The printer objects live until the module is unloaded; then the channel
// closes whatever handles shutdown has not closed already.
IoFactory::~IoFactory() {
  FreeStateOfEndedReadThread(*this);
  responseQueue.clear();
  plat::CloseAndForget(hSemResponse);
  plat::CloseAndForget(hmtxResponseDeque);
  plat::CloseAndForget(hmtxNetWrite);
  plat::CloseAndForget(hmtxWrite);
  plat::CloseAndForget(hmtxRead);
  plat::CloseAndForget(hmtxDev);
  controlLock = nullptr;
}

std::string IoFactory::DeviceName() const {
  MutexLock hold(pathLock_.handle());
  return devName;
}

void IoFactory::SetDeviceName(const std::string& name) {
  MutexLock hold(pathLock_.handle());
  devName = name;
}

uint32_t IoFactory::ControlRequest(uint32_t code, void* in, uint32_t inSize, void* out,
                                   uint32_t outSize, uint32_t* bytesReturned) {
  const plat::Handle pipe = OpenUsbHandle(*this, kControlPipe);
  controlPipe.store(pipe);
  if (pipe == plat::kInvalidHandle) return 0;
  auto command = std::make_unique<LockedIoctlCommand>(pipe, code, in, inSize, out, outSize,
                                                      bytesReturned, nullptr, controlLock);
  const uint32_t result = command->DotIt();
  plat::CloseObject(pipe);
  return result;
}

}  // namespace qen
