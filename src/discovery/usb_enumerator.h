// USB discovery: one run walks the device interfaces of all USB devices, then
// of the USB printing class, and registers every printer not yet known.
#pragma once

#include <cstdint>

#include "platform/devices.h"

namespace qen {

class Enumerator {
 public:
  virtual ~Enumerator() = default;
  virtual void Run() = 0;
};

class UsbEnumerator : public Enumerator {
 public:
  void Run() override;
};

// Walks the present devices with an interface of the class and hands each
// interface to ProcessFoundDevice. 0 after a complete walk, -1 when the device
// list could not be obtained.
int32_t EnumerateQenUsbDevices(const plat::Guid& interfaceClass);

// Runs discovery once: create a UsbEnumerator, run it, destroy it. A thread
// that is already running discovery does not start a second run: the only
// way in is a pipe open inside AddPrinter, for a printer that the outer run
// is registering, and a nested run would meet that printer again and again.
void RunGlobalEnumeration();

// How many runs this load has made (diagnostics and tests).
uint32_t GlobalEnumerationRuns();

// After a fault caught by the guard whose frame holds `frame`: a run of this
// thread that began deeper on the stack was left without its end, and is
// forgotten. Discovery calls no export, so a run of the thread that the fault
// did not leave is always further out.
void ForgetDiscoveryRunsBelow(const void* frame);

// Process detach: frees the TLS index of the runs' records.
void StopDiscoveryRunTracking();

}  // namespace qen
