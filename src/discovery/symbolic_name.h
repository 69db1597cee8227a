// Turning a system port name such as USB001 into the symbolic name of the
// printer on that port, through the operating system's interface registry of
// the USB printing class.
#pragma once

#include <cstdint>

namespace qen {

constexpr char kPrintingClassKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
constexpr uint32_t kSymbolicNameSize = 500;

// 1 when a linked interface with the port's number was found: `symbolicName`
// (kSymbolicNameSize bytes) then holds its symbolic link with a terminating
// zero. 0 (API_FAIL) otherwise, the buffer untouched.
uint32_t GetSymbolicNameFromRegistry(const char* sysPortName, char* symbolicName);

}  // namespace qen
