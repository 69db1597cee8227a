// Simulated machines described in JSON files (Linux build): the USB devices,
// each printer's virtual NPA responder, the time scale and the module's
// LoggingLevel. A description is parsed and checked into a plain record, then
// applied to the simulated machine.
//
//   {
//     "timeScale": 50,
//     "loggingLevel": "0x11",
//     "devices": [
//       { "kind": "printer", "vid": "2F1A", "pid": "0102", "serial": "QX52A01187",
//         "deviceId": "MFG:Quenrix;CMD:QNPAP,PJL;MODEL:LaserLine 5200;",
//         "npa": { "rules": [ { "command": "E0", "replies": [ { "data": "01 02",
//                                                               "latencyMs": 20 } ] } ] } },
//       { "kind": "storage", "vid": "4C11", "pid": "1001", "serial": "0701A5B3" }
//     ]
//   }
//
// Keys of the machine: timeScale (virtual ms per real ms, default 1),
// loggingLevel and readPacketModels (a list of strings; the values
// LoggingLevel and ReadPacketModels under SOFTWARE\QUENRIX\Optavane\QENUSB;
// absent: not written), devices (required). Every key is described in
// docs/machine-files.md.
//
// Keys of a device: kind ("printer", "storage", "scanner", "fax"; required),
// name (a label), vid and pid (required), serial, instance, instancePrefix
// ("Inst_" for the form of a device without a serial number),
// upperCaseMarkers. Printers only: deviceId (required), portNumber, npa.
// Fax modems only: marker ("lowerFilters" or "service"; required).
//
// Keys of npa (absent: a responder with the defaults, echoing the loop-back
// packet and silent otherwise): needsNpaMode, echoLoopBack, loopBackFlags,
// rawBytesPerSecond, rules, defaultReplies, unsolicited.
//   A rule: command (required), subCommand, and either replies (a list) or
//   busyThenAck (a count, with busyFlags, default 0x92).
//   A reply: silent, flags, data, echoData, command, subCommand, raw,
//   latencyMs, packets, garbage, chunkSizes, gapMs, and times (how many
//   requests in a row it answers, default 1).
//   unsolicited, a packet sent now and then: everyMs (required), command (required, F0 to FF),
//   reply.
//
// Values: a byte or a 16-bit number is a number or a hex string ("E0",
// "0xE0"); bytes (data, raw, garbage) are hex strings, blanks allowed between
// bytes ("A5 00 04"). Keys are case-sensitive; an unknown key, a key given
// twice, a wrong type, a missing key or a value out of range refuses the file
// with its line: "demo.json:12: key \"latencyMs\": expected a number, got a
// string".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/sim_devices.h"
#include "platform/sim/sim_npa.h"

namespace qenusb {

// The registry key of the module's settings.
constexpr char kModuleSettingsKey[] = "SOFTWARE\\QUENRIX\\Optavane\\QENUSB";

enum class DeviceKind { Printer, Storage, Scanner, FaxModem };

struct NpaRuleDescription {
  uint8_t command = 0;
  std::optional<uint8_t> subCommand;
  sim::NpaRule rule;
};

struct UnsolicitedDescription {
  uint32_t everyMs = 0;
  uint8_t command = 0xF0;
  sim::NpaReply reply;
};

struct NpaResponderDescription {
  sim::NpaPrinterConfig config;
  std::vector<NpaRuleDescription> rules;
  std::optional<sim::NpaRule> defaultRule;
  std::optional<UnsolicitedDescription> unsolicited;  // one timer per printer
};

struct DeviceDescription {
  DeviceKind kind = DeviceKind::Printer;
  std::string name;
  sim::UsbDeviceSpec usb;
  // Printers always have a responder; other devices never.
  std::optional<NpaResponderDescription> npa;
};

struct MachineDescription {
  double timeScale = 1;
  std::optional<uint32_t> loggingLevel;
  std::optional<std::vector<std::string>> readPacketModels;  // REG_MULTI_SZ ReadPacketModels
  std::vector<DeviceDescription> devices;
};

// Parses and checks a description. `sourceName` starts every error message
// ("demo.json:12: ..."). False with the first problem in *error.
bool ParseMachineDescription(std::string_view text, const std::string& sourceName,
                             MachineDescription* machine, std::string* error);
// The same from a file; the path as given names it in messages.
bool LoadMachineFile(const std::string& path, MachineDescription* machine, std::string* error);

// The demo fleet, the text of examples/machines/demo.json built into the tool.
std::string_view BuiltInMachineJson();
MachineDescription BuiltInMachine();

// Sets the simulated machine up as described: a fresh machine (sim::Reset),
// the time scale, the LoggingLevel, every device plugged in in order and each
// printer's responder attached. *devices gets the ids in the order of the
// description. False (with *error) when a module is loaded or a device could
// not be plugged in.
bool ApplyMachine(const MachineDescription& machine, std::vector<sim::DeviceId>* devices,
                  std::string* error);

const char* DeviceKindName(DeviceKind kind);

}  // namespace qenusb
