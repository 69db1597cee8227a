// Registering a printer that discovery found: the handle counter, AddPrinter
// with its three maps, and the port's handle under the registry's Ports key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "frame/printer_registry.h"
#include "frame/usb_printer.h"

namespace qen {

constexpr char kPortsKey[] = "SOFTWARE\\QUENRIX\\Optavane\\QENUSB\\Ports";
constexpr char kHbidiValue[] = "hBidi";
// The subkey path of a port is built in a 256-byte buffer.
constexpr size_t kPortKeyPathMax = 255;

// The next handle after `counter`: the counter is advanced before each try,
// goes from 65535 on to 1 (0 means "no handle"), and skips every handle that
// `inUse` reports. 0 only when all 65535 handles are in use.
HBIDI NextHandle(uint16_t& counter, const std::function<bool(HBIDI)>& inUse);

// Gives a newly built printer its handle and enters it in the three maps, or,
// when it is a registered printer met again, frees it, after handing its path
// to the registered printer when that one's own path is gone. A printer whose
// serial number could not be read is not registered. Always 0.
int32_t AddPrinter(std::unique_ptr<UsbPrinter> printer);

// Creates (or opens) the port's subkey under Ports; a new subkey gets the
// "hBidi" value. 0 when the subkey was created or opened, and the port is then
// entered in RegPortNameMap; 1 when it could not be.
int32_t WritePortHandle(const std::string& portName, HBIDI handle);

}  // namespace qen
