/*
 * Both tests hand the printer's device ID text to a text check and return its answer.
 */
#include "discovery/printer_class.h"

#include "discovery/device_id.h"
#include "frame/usb_printer.h"

namespace qen {

bool isCPDPrinter(UsbDevice& printer) { return IsCpdDeviceId(printer.DeviceIdString()); }

bool isFormsPrinter(UsbDevice& printer) { return IsFormsDeviceId(printer.DeviceIdString()); }

}  // namespace qen
