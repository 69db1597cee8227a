// IEEE 1284 device ID texts: reading the replies of the device ID request and
// of the USB descriptor requests, taking fields out of the text, the serial
// number out of a symbolic name, the token tests that classify a printer, its
// class flags, its port name and its read size.
//
// Everything here is pure: no platform call, no state. Texts are single-byte
// strings; a field search is a plain case-sensitive substring search in which
// the first occurrence counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qen2kusb.h"  // CPD_INKJET_001

namespace qen {

// Class flags given to the host for a printer.
constexpr uint16_t CLASS_FLAGS_FORMS = 0x0000;
constexpr uint16_t CLASS_FLAGS_QNPAP = 0x000B;
constexpr uint16_t CLASS_FLAGS_CPD = CLASS_FLAGS_QNPAP | CPD_INKJET_001;  // 0x002B
constexpr uint16_t CLASS_FLAGS_OTHER = 0x0003;

// Key of the model name in a device ID text.
constexpr char kModelKey[] = "MODEL";

// Sizes of the device ID request's reply and of the texts discovery keeps.
constexpr size_t kDeviceIdReplySize = 4096;
constexpr size_t kDiscoveryDeviceIdMax = 1023;
constexpr size_t kDiscoveryModelMax = 256;
constexpr size_t kDiscoverySerialMax = 255;

// Read sizes of the read thread.
constexpr uint32_t kReadPktSizeLarge = 64;
constexpr uint32_t kReadPktSizeSmall = 32;

// --- Replies of the control requests --------------------------------------
// `reply` holds `replySize` bytes; `bytesReturned` is what the request
// reported. A count larger than the buffer is cut to the buffer.

// Reply of the device ID request as GetDeviceIdString stores it: the bytes
// returned less the two of the length field (the field itself is not
// consulted), cut to capacity - 1 bytes, then one zero byte; *length becomes
// the number of bytes stored, the zero included. A reply of fewer than two
// bytes stores an empty text (one zero byte). A capacity of 0 stores nothing
// and sets *length to 0.
void StoreDeviceIdReply(const uint8_t* reply, size_t replySize, uint32_t bytesReturned,
                        char* buffer, uint32_t* length);

// Reply of the device ID request as discovery keeps it: the bytes returned less
// two, at most `maxChars` of them (discovery keeps 1023, the rest is dropped),
// up to the first zero byte. Fewer than two bytes give an empty text.
std::string DeviceIdFromReply(const uint8_t* reply, size_t replySize, uint32_t bytesReturned,
                              size_t maxChars = kDiscoveryDeviceIdMax);

// Reply of the device ID request as the printer object reads it: the text
// length is the big-endian length field less two, at most 4094 and never more
// than the bytes returned less two; a field below 2 or a reply of fewer than
// two bytes gives an empty text. The text ends at its first zero byte.
std::string DeviceIdFromLengthField(const uint8_t* reply, size_t replySize,
                                    uint32_t bytesReturned);

// Serial number from the reply of the string descriptor request: byte 0 is the
// descriptor's length L (read as a signed 8-bit number), then the type, then
// UTF-16 code units. When L > 2, (L - 2) / 2 characters, each the low byte of a
// code unit, but never more than the complete code units the reply holds; the
// text ends at the first zero character. No value (nullopt) when L <= 2 or
// when fewer than the two header bytes came back: the caller then leaves its
// serial number as it is.
std::optional<std::string> SerialFromStringDescriptor(const uint8_t* reply, size_t replySize,
                                                      uint32_t bytesReturned);

// --- Fields and the serial number ------------------------------------------

// Value of `key` in the device ID text: from one character after the end of
// the key's first occurrence (the separator is skipped, whatever it is) up to,
// not including, the next ';'. No value when the key is absent, when no ';'
// follows, or when the text ends right after the key (no separator).
std::optional<std::string> DeviceIdField(std::string_view deviceId, std::string_view key);

// The same rule on zero-terminated texts into the caller's buffer. 0 when the
// value was stored, 1 when the key is absent or no ';' follows it (nothing
// stored, *length untouched). *length holds the capacity of `value`: a value
// at least that long is cut to capacity - 1 characters and a zero, and *length
// is set to the value's full length; a shorter one is stored whole and
// *length left unchanged. With a capacity of 0 nothing is stored and *length
// is set to the full length.
uint32_t ExtractFromDeviceIdString(const char* deviceId, const char* key, char* value,
                                   uint32_t* length);

// The instance part of a symbolic name \\?\usb#vid_vvvv&pid_pppp#instance#{guid}:
// empty when the name holds "#Inst_" or "#inst_" (a device without a serial
// number). Otherwise the text after the first '#' that follows the product
// marker, up to the next '#'. The marker is "&Pid_", else "&pid_", else
// "&PID_" (the capital spelling of current symbolic links). Empty when no
// marker occurs, when no '#' follows it, or when that '#' has no closing '#'.
std::string_view InstancePart(std::string_view symbName);

// Serial number of a symbolic name into the caller's buffer: the instance part
// cut to capacity - 1 characters and a zero byte; *length (on entry the
// capacity) becomes the number of characters stored. A name of the "#Inst_"
// form clears the first capacity bytes and gives 0.
void ExtractSerialNumber(const char* symbName, char* serial, uint32_t* length);

// --- Token tests -----------------------------------------------------------

// Discovery's acceptance test: one of "Quenrix", "QNPAP", "qnpap", "Qnpap",
// " NPAP,", " NPAP;", "CPDNPA00", "cpdnpa00", "Cpdnpa00" occurs in the text.
bool IsAcceptedDeviceId(std::string_view deviceId);

// CPD printer test on a device ID text: "QNPAP" (silently), or one of the CPD
// tokens (with a trace line).
bool IsCpdDeviceId(std::string_view deviceId);

// Forms printer test on a device ID text: "FORMS", "Forms" or "forms" (with a
// trace line).
bool IsFormsDeviceId(std::string_view deviceId);

// Class flags of a device ID text, first match wins: forms 0x0000, "QNPAP"
// 0x000B, CPD 0x002B, any other 0x0003. Logs nothing.
uint16_t DeviceClassFlags(std::string_view deviceId);

// --- Port name and read size -----------------------------------------------

// "USB-" + model, then "(" serial ")" when the serial number is not empty;
// blanks become '_', the letters A to Z become a to z, nothing else changes.
std::string BuildPortName(std::string_view model, std::string_view serial);

// Read size for a printer: 64 when any non-empty entry of the model list occurs
// (case-sensitive) anywhere in the device ID text, else 32. Empty entries are
// skipped, since they would match every printer.
uint32_t ReadPktSize(const std::string& deviceIdText, const std::vector<std::string>& modelList);

}  // namespace qen
