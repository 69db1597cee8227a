/*
 * Turns raw replies of USB control requests into bounded text, then derives a printer's fields,
 * class flags, port name and read size from such text. Each reply reader first cuts the reported
 * byte count to the buffer through ReturnedBytes, so a wrong count cannot lead it past the end.
 * The device ID text then goes to the field search and the token tests, while a symbolic name goes
 * through InstancePart for its serial number. No state is kept between calls.
 */
#include "discovery/device_id.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "frame/log.h"

namespace qen {
namespace {

constexpr size_t kLengthFieldSize = 2;
constexpr size_t kDeviceIdTextMax = kDeviceIdReplySize - kLengthFieldSize;  // 4094

bool Contains(std::string_view text, std::string_view token) {
  return text.find(token) != std::string_view::npos;
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> tokens) {
  for (std::string_view token : tokens) {
    if (Contains(text, token)) return true;
  }
  return false;
}

// The bytes the request really returned, never more than the buffer holds.
size_t ReturnedBytes(const uint8_t* reply, size_t replySize, uint32_t bytesReturned) {
  // A null reply counts as zero bytes, so the readers stop before they touch it.
  if (reply == nullptr) return 0;
  return std::min<size_t>(replySize, bytesReturned);
}

// Text of `count` bytes from `data`, ended early by a zero byte.
std::string TextUpToZero(const uint8_t* data, size_t count) {
  const auto* begin = reinterpret_cast<const char*>(data);
  // The search is bounded by count, so the reply needs no terminating zero.
  const void* zero = std::memchr(begin, 0, count);
  if (zero != nullptr) count = static_cast<size_t>(static_cast<const char*>(zero) - begin);
  return std::string(begin, count);
}

const std::string_view kCpdTokens[] = {"CPDNPA00", "cpdnpa00", "Cpdnpa00"};
const std::string_view kFormsTokens[] = {"FORMS", "Forms", "forms"};

bool HasCpdToken(std::string_view text) {
  return std::any_of(std::begin(kCpdTokens), std::end(kCpdTokens),
                     [&](std::string_view t) { return Contains(text, t); });
}

bool HasFormsToken(std::string_view text) {
  return std::any_of(std::begin(kFormsTokens), std::end(kFormsTokens),
                     [&](std::string_view t) { return Contains(text, t); });
}

}  // namespace

void StoreDeviceIdReply(const uint8_t* reply, size_t replySize, uint32_t bytesReturned,
                        char* buffer, uint32_t* length) {
  if (buffer == nullptr || length == nullptr) return;
  const uint32_t capacity = *length;
  if (capacity == 0) return;
  const size_t returned = ReturnedBytes(reply, replySize, bytesReturned);
  // Compared before subtracting, since the unsigned difference would wrap for a reply of 0 or 1
  // byte. With 50 bytes returned and a capacity of 20, n is 48, then 19, and *length becomes 20.
  size_t n = returned > kLengthFieldSize ? returned - kLengthFieldSize : 0;
  n = std::min<size_t>(n, capacity - 1);
  if (n > 0) std::memcpy(buffer, reply + kLengthFieldSize, n);
  buffer[n] = '\0';
  *length = static_cast<uint32_t>(n + 1);
}

std::string DeviceIdFromReply(const uint8_t* reply, size_t replySize, uint32_t bytesReturned,
                              size_t maxChars) {
  const size_t returned = ReturnedBytes(reply, replySize, bytesReturned);
  if (returned <= kLengthFieldSize) return std::string();
  const size_t n = std::min(returned - kLengthFieldSize, maxChars);
  return TextUpToZero(reply + kLengthFieldSize, n);
}

std::string DeviceIdFromLengthField(const uint8_t* reply, size_t replySize,
                                    uint32_t bytesReturned) {
  const size_t returned = ReturnedBytes(reply, replySize, bytesReturned);
  if (returned < kLengthFieldSize) return std::string();
  // The field counts its own two bytes: 0x01 0x2C is 300, so 298 characters of text, or 98 if only
  // 100 bytes came back.
  const size_t field = (static_cast<size_t>(reply[0]) << 8) | reply[1];
  if (field < kLengthFieldSize) return std::string();
  size_t n = std::min(field - kLengthFieldSize, kDeviceIdTextMax);
  n = std::min(n, returned - kLengthFieldSize);
  return TextUpToZero(reply + kLengthFieldSize, n);
}

std::optional<std::string> SerialFromStringDescriptor(const uint8_t* reply, size_t replySize,
                                                      uint32_t bytesReturned) {
  const size_t returned = ReturnedBytes(reply, replySize, bytesReturned);
  if (returned < 2) return std::nullopt;
  // A length byte of 0x80 or more turns negative here and gives no value. 18 gives 8 characters,
  // cut to 4 if only 11 bytes came back; 3 gives an empty serial number, which differs from no
  // value.
  const int descriptorLength = static_cast<int8_t>(reply[0]);
  if (descriptorLength <= 2) return std::nullopt;
  size_t count = static_cast<size_t>(descriptorLength - 2) / 2;
  const size_t held = (returned - 2) / 2;
  count = std::min(count, held);
  std::string serial;
  serial.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const char c = static_cast<char>(reply[2 + 2 * i]);
    if (c == '\0') break;
    serial.push_back(c);
  }
  return serial;
}

// For MODEL in "MODEL:X100;" the value starts at 6 and ends before 10, giving X100. "MODEL:;"
// gives an empty value, which still counts as found.
std::optional<std::string> DeviceIdField(std::string_view deviceId, std::string_view key) {
  const size_t at = deviceId.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  // The character after the key is skipped. A text that ends with the key
  // has no such character: the search below then starts past the end and
  // finds no ';', so the key counts as absent.
  const size_t start = at + key.size() + 1;
  const size_t end = deviceId.find(';', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(deviceId.substr(start, end - start));
}

uint32_t ExtractFromDeviceIdString(const char* deviceId, const char* key, char* value,
                                   uint32_t* length) {
  if (deviceId == nullptr || key == nullptr || value == nullptr || length == nullptr) return 1;
  const std::optional<std::string> found = DeviceIdField(deviceId, key);
  if (!found) return 1;
  const uint32_t capacity = *length;
  const size_t full = found->size();
  // Equality counts as too long because the zero needs a place. Ten characters into a capacity of
  // 8 store seven and a zero, and *length becomes 10.
  if (full >= capacity) {
    if (capacity > 0) {
      std::memcpy(value, found->data(), capacity - 1);
      value[capacity - 1] = '\0';
    }
    *length = static_cast<uint32_t>(full);
  } else {
    std::memcpy(value, found->data(), full);
    value[full] = '\0';
  }
  return 0;
}

std::string_view InstancePart(std::string_view symbName) {
  if (Contains(symbName, "#Inst_") || Contains(symbName, "#inst_")) return {};
  size_t marker = std::string_view::npos;
  for (std::string_view form : {"&Pid_", "&pid_", "&PID_"}) {
    marker = symbName.find(form);
    if (marker != std::string_view::npos) break;
  }
  if (marker == std::string_view::npos) return {};
  const size_t open = symbName.find('#', marker);
  if (open == std::string_view::npos) return {};
  const size_t close = symbName.find('#', open + 1);
  if (close == std::string_view::npos) return {};
  return symbName.substr(open + 1, close - open - 1);
}

void ExtractSerialNumber(const char* symbName, char* serial, uint32_t* length) {
  if (serial == nullptr || length == nullptr) return;
  const uint32_t capacity = *length;
  const std::string_view name = symbName != nullptr ? std::string_view(symbName) : std::string_view();
  // InstancePart also gives nothing for this form, but the path below would write just one zero
  // byte instead of clearing the whole buffer.
  if (Contains(name, "#Inst_") || Contains(name, "#inst_")) {
    std::memset(serial, 0, capacity);
    *length = 0;
    return;
  }
  if (capacity == 0) {
    *length = 0;
    return;
  }
  const std::string_view instance = InstancePart(name);
  // Capacity is at least 1 here, so the subtraction cannot wrap. *length leaves out the zero,
  // unlike in StoreDeviceIdReply.
  const size_t n = std::min<size_t>(instance.size(), capacity - 1);
  if (n > 0) std::memcpy(serial, instance.data(), n);
  serial[n] = '\0';
  *length = static_cast<uint32_t>(n);
}

bool IsAcceptedDeviceId(std::string_view deviceId) {
  // The blank and the separator around NPAP keep it from matching inside a longer word such as
  // XNPAP.
  return ContainsAny(deviceId, {"Quenrix", "QNPAP", "qnpap", "Qnpap", " NPAP,", " NPAP;",
                                "CPDNPA00", "cpdnpa00", "Cpdnpa00"});
}

bool IsCpdDeviceId(std::string_view deviceId) {
  if (Contains(deviceId, "QNPAP")) return true;
  if (HasCpdToken(deviceId)) {
    QEN_LOG_STAMPED("%s.%u isCPDPrinter(): got CPDNPA001 |'ing CPD_INKJET_001 bit \n");
    return true;
  }
  return false;
}

bool IsFormsDeviceId(std::string_view deviceId) {
  if (HasFormsToken(deviceId)) {
    QEN_LOG_STAMPED("%s.%u isCPDPrinter(): got FORMS printer  \n");
    return true;
  }
  return false;
}

// A text with both a forms token and QNPAP gets 0x0000. HasCpdToken is used because IsCpdDeviceId
// would log and would also accept QNPAP.
uint16_t DeviceClassFlags(std::string_view deviceId) {
  if (HasFormsToken(deviceId)) return CLASS_FLAGS_FORMS;
  if (Contains(deviceId, "QNPAP")) return CLASS_FLAGS_QNPAP;
  if (HasCpdToken(deviceId)) return CLASS_FLAGS_CPD;
  return CLASS_FLAGS_OTHER;
}

std::string BuildPortName(std::string_view model, std::string_view serial) {
  std::string name = "USB-";
  name.append(model);
  if (!serial.empty()) {
    name.push_back('(');
    name.append(serial);
    name.push_back(')');
  }
  // Runs over the prefix and the serial number too: "Jet 200" with "AB 1" becomes
  // usb-jet_200(ab_1). Serial numbers that differ only in case therefore give the same name.
  for (char& c : name) {
    if (c == ' ') {
      c = '_';
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return name;
}

uint32_t ReadPktSize(const std::string& deviceIdText, const std::vector<std::string>& modelList) {
  for (const std::string& model : modelList) {
    // An entry matches as a substring, so "Jet 2" also selects 64 for a "Jet 200".
    if (!model.empty() && Contains(deviceIdText, model)) return kReadPktSizeLarge;
  }
  return kReadPktSizeSmall;
}

}  // namespace qen
