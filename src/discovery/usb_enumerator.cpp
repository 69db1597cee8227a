#include "discovery/usb_enumerator.h"

#include <memory>

namespace qen {

void UsbEnumerator::Run() {
  // The device-interface walk comes with USB discovery; until then a run finds
  // no printer.
}

void RunGlobalEnumeration() {
  auto enumerator = std::make_unique<UsbEnumerator>();
  enumerator->Run();
}

}  // namespace qen
