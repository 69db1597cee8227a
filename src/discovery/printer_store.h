// Ownership of the printer objects that discovery registers. The registry maps
// hold plain pointers; the objects themselves are kept here, alive for as long
// as the module is loaded, and freed at process detach, once every thread that
// could use them has been stopped.
#pragma once

#include <memory>

#include "frame/usb_printer.h"

namespace qen {

// Takes the printer for the rest of the load; returns the same pointer.
// Lock-free: several discovery runs may keep printers at the same time.
UsbPrinter* KeepPrinter(std::unique_ptr<UsbPrinter> printer);

// Process detach: frees every kept printer with its channel. The registry maps
// still point to them; nothing reads the maps after this.
void FreeKeptPrinters();

}  // namespace qen
