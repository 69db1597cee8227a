#include "discovery/usb_enumerator.h"

#include <atomic>
#include <memory>

namespace qen {

void UsbEnumerator::Run() {
  // The device-interface walk comes with USB discovery; until then a run finds
  // no printer.
}

namespace {
std::atomic<uint32_t> g_runs{0};
}

uint32_t GlobalEnumerationRuns() { return g_runs.load(); }

void RunGlobalEnumeration() {
  g_runs.fetch_add(1);
  auto enumerator = std::make_unique<UsbEnumerator>();
  enumerator->Run();
}

}  // namespace qen
