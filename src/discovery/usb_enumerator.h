// USB discovery: one run walks the device interfaces of all USB devices, then
// of the USB printing class, and registers every printer not yet known.
#pragma once

#include <cstdint>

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

// Runs discovery once: create a UsbEnumerator, run it, destroy it.
void RunGlobalEnumeration();

// How many runs this load has made (diagnostics and tests).
uint32_t GlobalEnumerationRuns();

}  // namespace qen
