/*
 * Turns the JSON text of a simulated machine into a MachineDescription and sets the simulator up
 * from one. Reading takes two passes: the parser's events build the document and a map from each
 * value's path to its line, then the Read functions walk that document through Checker and
 * ObjectReader. The first problem they find throws Refusal, which ParseMachineDescription turns
 * into a "source:line: message" text, so the caller's machine changes only on success.
 * ApplyMachine takes a finished description and resets the simulator before it writes settings and
 * plugs in devices.
 */
#include "machine_file.h"

#include "hex_bytes.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/sim/sim.h"

namespace qenusb {
namespace {

using Json = nlohmann::json;

// ------------------------------------------------------------------ lines

// What the parser has read so far: it reads through CountingIterator, which
// counts the line feeds it passes.
struct ReadPosition {
  // Kept outside the iterator because the parser works on its own copies of it; through the shared
  // pointer they all add to this one count.
  size_t newlines = 0;
  // The character passed last, from which Line tells whether a line feed has just been read.
  char last = 0;
};

class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Owns neither pointer: the text and the position must outlive the parse.
  CountingIterator(const char* at, ReadPosition* position) : at_(at), position_(position) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    // The count moves when a character is passed, not when it is looked at, so dereferencing twice
    // counts nothing twice.
    position_->last = *at_;
    if (*at_ == '\n') ++position_->newlines;
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    // The copy shares the position: it still gives the old character, although the count has
    // already moved on.
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  ReadPosition* position_;
};

// Lines by JSON pointer: a member's is the line of its key, an array
// element's the line where the element starts, the root's that of its start.
using LineMap = std::map<std::string, size_t>;

// Builds the document from the parser's events and notes each value's line.
// The parser reports a key right after its closing quote, an object or array
// right after its bracket, a string or literal right after its last
// character: the line read up to then is the value's line. A number is
// reported after the character that ended it has been read; when that was a
// line feed, the number stood on the line before.
class LineTrackingBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // All three must outlive the builder, which writes straight into root and lines. After a failed
  // parse both hold whatever was built up to then.
  LineTrackingBuilder(const ReadPosition* position, Json* root, LineMap* lines)
      : position_(position), root_(root), lines_(lines) {}

  // Place returns no null pointer, so these value events let the parse go on; it is key and
  // parse_error that stop it by returning false.
  bool null() { return Place(nullptr, false) != nullptr; }
  bool boolean(bool value) { return Place(value, false) != nullptr; }
  bool number_integer(number_integer_t value) { return Place(value, true) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return Place(value, true) != nullptr; }
  bool number_float(number_float_t value, const string_t&) { return Place(value, true) != nullptr; }
  bool string(string_t& value) { return Place(value, false) != nullptr; }
  bool binary(binary_t& value) { return Place(Json::binary(value), false) != nullptr; }

  bool start_object(std::size_t) { return Open(Json::object()); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(string_t& name) {
    Frame& top = stack_.back();
    const size_t line = Line(false);
    // Earlier members are already in the object when the next key arrives, so a repeat is seen
    // here. Without this check the later value would silently replace the earlier one.
    if (top.node->contains(name)) {
      errorLine_ = line;
      error_ = "key \"" + name + "\" is given twice";
      return false;
    }
    // A nested object overwrites this with its own keys. That does no harm, since the outer
    // object's next value comes after a key event of its own.
    pendingKey_ = name;
    (*lines_)[top.path + "/" + name] = line;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // The character that broke the syntax may itself be a line feed, as in a string left open at
    // the end of its line; the error then belongs to the line before.
    errorLine_ = Line(true);
    // "[json.exception.parse_error.101] parse error at line 3, column 5: syntax
    // error while parsing ..." : our own line comes first, the rest is kept.
    std::string what = ex.what();
    const size_t column = what.find("column ");
    const size_t colon = column == std::string::npos ? column : what.find(": ", column);
    error_ = colon == std::string::npos ? what : what.substr(colon + 2);
    return false;
  }

  size_t ErrorLine() const { return errorLine_; }
  const std::string& Error() const { return error_; }

 private:
  // A container that is still open, with its path as the prefix for its members' paths. The node
  // pointers stay valid because an array grows only after the frames of its earlier elements are
  // closed, and adding a member to an object does not move the others.
  struct Frame {
    Json* node;
    std::string path;
  };

  // Counts from 1. If a number ends the third line, three line feeds have been read when it is
  // reported: with lookahead the result is 3, without it 4.
  size_t Line(bool lookahead) const {
    size_t newlines = position_->newlines;
    if (lookahead && position_->last == '\n' && newlines > 0) --newlines;
    return newlines + 1;
  }

  // Puts the value where the parser stands and returns it in its place.
  Json* Place(Json value, bool lookahead) {
    // With no container open this is the root. Its empty path makes the paths of the first level
    // start with a slash, as in "/devices".
    if (stack_.empty()) {
      *root_ = std::move(value);
      (*lines_)[""] = Line(lookahead);
      pathOfPlaced_.clear();
      return root_;
    }
    Frame& top = stack_.back();
    if (top.node->is_array()) {
      // The size before the push is the new element's index: the first element of "/devices" gets
      // "/devices/0".
      pathOfPlaced_ = top.path + "/" + std::to_string(top.node->size());
      (*lines_)[pathOfPlaced_] = Line(lookahead);
      top.node->push_back(std::move(value));
      return &top.node->back();
    }
    // No line is noted here, because key has already noted the one where the member's name stands.
    pathOfPlaced_ = top.path + "/" + pendingKey_;
    Json& slot = (*top.node)[pendingKey_];
    slot = std::move(value);
    return &slot;
  }

  bool Open(Json container) {
    Json* node = Place(std::move(container), false);
    // Place has just set pathOfPlaced_ to the container's own path; the frame copies it before the
    // members overwrite it.
    stack_.push_back({node, pathOfPlaced_});
    return true;
  }

  bool Close() {
    stack_.pop_back();
    return true;
  }

  const ReadPosition* position_;
  Json* root_;
  LineMap* lines_;
  std::vector<Frame> stack_;
  std::string pendingKey_;
  std::string pathOfPlaced_;
  size_t errorLine_ = 0;
  std::string error_;
};

// ------------------------------------------------------------------ checking

class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value of the document: where it is and how messages name it.
struct Node {
  // Points into the parsed document, which has to outlive the node.
  const Json* value;
  std::string pointer;  // "/devices/2/npa"
  std::string label;    // "key \"npa\"" or "devices[2]"
  std::string where;    // "devices[2].npa"
};

const char* TypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    default: return "binary data";
  }
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

class Checker {
 public:
  Checker(std::string source, const LineMap& lines) : source_(std::move(source)), lines_(lines) {}

  [[noreturn]] void Fail(const std::string& pointer, const std::string& message) const {
    const auto found = lines_.find(pointer);
    const size_t line = found == lines_.end() ? 0 : found->second;
    throw Refusal(source_ + ":" + std::to_string(line) + ": " + message);
  }
  [[noreturn]] void Fail(const Node& node, const std::string& problem) const {
    Fail(node.pointer, node.label + ": " + problem);
  }
  [[noreturn]] void WrongType(const Node& node, const char* expected) const {
    Fail(node, std::string("expected ") + expected + ", got " + TypeName(*node.value));
  }

  std::string String(const Node& node) const {
    if (!node.value->is_string()) WrongType(node, "a string");
    return node.value->get<std::string>();
  }

  bool Bool(const Node& node) const {
    if (!node.value->is_boolean()) WrongType(node, "a boolean");
    return node.value->get<bool>();
  }

  // Both limits are inclusive, and high must not be negative, since it is compared as unsigned.
  // For unsigned values the upper limit is tested first, because 2^63 and above would turn
  // negative in the cast that follows.
  int64_t Integer(const Node& node, int64_t low, int64_t high) const {
    const Json& v = *node.value;
    if (!v.is_number()) WrongType(node, "a number");
    // Anything written with a fraction or an exponent is a float to the parser, so 5.0 and 1e3 are
    // refused too.
    if (v.is_number_float()) Fail(node, "expected a whole number, got " + v.dump());
    // Non-negative numbers come as unsigned, negative ones as signed.
    const bool fits = v.is_number_unsigned()
                          ? v.get<uint64_t>() <= static_cast<uint64_t>(high) &&
                                static_cast<int64_t>(v.get<uint64_t>()) >= low
                          : v.get<int64_t>() >= low && v.get<int64_t>() <= high;
    if (!fits) OutOfRange(node, v.dump(), low, high);
    return v.get<int64_t>();
  }

  double Real(const Node& node, double high) const {
    const Json& v = *node.value;
    if (!v.is_number()) WrongType(node, "a number");
    const double value = v.get<double>();
    // Put as a negated test so that a NaN, for which both comparisons are false, would be refused
    // as well.
    if (!(value > 0 && value <= high)) {
      std::ostringstream range;
      // The stream's default of six significant digits shows a limit of 100000 in full; 1000000
      // would appear as 1e+06.
      range << v.dump() << " is out of range (more than 0, at most " << high << ")";
      Fail(node, range.str());
    }
    return value;
  }

  // A number, or a hex string with or without "0x".
  uint32_t HexNumber(const Node& node, uint32_t high) const {
    const Json& v = *node.value;
    // A JSON number is taken at its decimal value, a string as hex: 255 gives 255, "255" gives 597
    // and "0xFF" gives 255.
    if (v.is_number()) return static_cast<uint32_t>(Integer(node, 0, high));
    if (!v.is_string()) WrongType(node, "a hex string or a number");
    const std::string text = v.get<std::string>();
    std::string digits = text;
    // A lone "0x" keeps its prefix and then fails the digit check on the x.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      digits = digits.substr(2);
    }
    // At most eight digits keep the value within 32 bits, so stoull cannot overflow. Leading zeros
    // count towards the eight, the prefix does not.
    const bool hex = !digits.empty() && digits.size() <= 8 &&
                     std::all_of(digits.begin(), digits.end(),
                                 [](unsigned char c) { return std::isxdigit(c) != 0; });
    if (!hex) Fail(node, Quoted(text) + " is not a hex number");
    const uint64_t value = std::stoull(digits, nullptr, 16);
    if (value > high) OutOfRange(node, Quoted(text), 0, high, true);
    return static_cast<uint32_t>(value);
  }

  // The limit makes the cast lossless: the string "1FF" is 511 and is refused, not cut down to FF.
  uint8_t Byte(const Node& node) const { return static_cast<uint8_t>(HexNumber(node, 0xFF)); }

  // Hex digit pairs; blanks may stand between bytes.
  std::vector<uint8_t> Bytes(const Node& node) const {
    const std::string text = String(node);
    std::optional<std::vector<uint8_t>> bytes = ParseHexBytes(text);
    if (!bytes) Fail(node, Quoted(text) + " is not a list of hex bytes");
    return *bytes;
  }

  // The limits are printed in the notation of the value shown. The string "1FF" for a byte is
  // answered with "0x0 to 0xFF", the number 511 with "0 to 255".
  [[noreturn]] void OutOfRange(const Node& node, const std::string& shown, int64_t low,
                               int64_t high, bool inHex = false) const {
    std::ostringstream range;
    range << shown << " is out of range (";
    if (inHex) {
      range << std::hex << std::uppercase << "0x" << low << " to 0x" << high;
    } else {
      range << low << " to " << high;
    }
    range << ")";
    Fail(node, range.str());
  }

 private:
  std::string source_;
  // Held by reference, so the line map must live as long as the checker.
  const LineMap& lines_;
};

// An object of the document whose keys are checked against the ones allowed
// where it stands.
class ObjectReader {
 public:
  // The keys are checked on construction, so a reader that exists holds an object without unknown
  // keys. The allowed list is used only here and need not outlive the call.
  ObjectReader(const Checker& check, const Node& node, std::initializer_list<const char*> allowed)
      : check_(check), node_(node) {
    if (!node.value->is_object()) check.WrongType(node, "an object");
    for (const auto& member : node.value->items()) {
      const bool known = std::any_of(allowed.begin(), allowed.end(),
                                     [&](const char* key) { return member.key() == key; });
      if (!known) {
        // Uses the pointer of the unknown key, so the message gives that key's line and not the
        // object's.
        check.Fail(node.pointer + "/" + member.key(),
                   "unknown key " + Quoted(member.key()) + " in " + node.where);
      }
    }
  }

  bool Has(const char* key) const { return node_.value->contains(key); }

  std::optional<Node> Optional(const char* key) const {
    if (!Has(key)) return std::nullopt;
    return Member(key);
  }

  Node Required(const char* key) const {
    // A missing key has no line of its own; the message gives the one noted for the object that
    // lacks it.
    if (!Has(key)) check_.Fail(node_.pointer, "missing key " + Quoted(key) + " in " + node_.where);
    return Member(key);
  }

  const Node& node() const { return node_; }

 private:
  Node Member(const char* key) const {
    // Leaves out the root's name, so a top-level key reads "devices" and a deeper one
    // "devices[2].npa".
    const std::string where = node_.where == "the machine" ? key : node_.where + "." + key;
    return Node{&node_.value->at(key), node_.pointer + "/" + key, "key " + Quoted(key), where};
  }

  const Checker& check_;
  Node node_;
};

// The elements of an array value.
std::vector<Node> Elements(const Checker& check, const Node& node) {
  if (!node.value->is_array()) check.WrongType(node, "an array");
  std::vector<Node> elements;
  for (size_t i = 0; i < node.value->size(); ++i) {
    // An element has no key to be named by, so its place, such as "devices[2]", serves as its
    // label too.
    const std::string name = node.where + "[" + std::to_string(i) + "]";
    elements.push_back(
        Node{&(*node.value)[i], node.pointer + "/" + std::to_string(i), name, name});
  }
  return elements;
}

constexpr int64_t kMaxDelayMs = 3600000;  // an hour of virtual time
// Bounds the copies that one element with "times" can add to a rule.
constexpr int64_t kMaxRepeat = 1000;

// A null times marks a place that takes a single reply, as under "unsolicited"; the key "times" is
// then refused as unknown. Absent keys leave the defaults of sim::NpaReply in place.
sim::NpaReply ReadReply(const Checker& check, const Node& node, int* times) {
  std::initializer_list<const char*> keys = {
      "silent", "flags",  "data",    "echoData",   "command", "subCommand", "raw",
      "latencyMs", "packets", "garbage", "chunkSizes", "gapMs", "times"};
  std::initializer_list<const char*> keysOnce = {
      "silent", "flags",  "data",    "echoData",   "command", "subCommand", "raw",
      "latencyMs", "packets", "garbage", "chunkSizes", "gapMs"};
  ObjectReader r(check, node, times != nullptr ? keys : keysOnce);
  sim::NpaReply reply;
  if (auto n = r.Optional("silent")) reply.silent = check.Bool(*n);
  if (auto n = r.Optional("flags")) reply.flags = check.Byte(*n);
  if (auto n = r.Optional("data")) reply.data = check.Bytes(*n);
  if (auto n = r.Optional("echoData")) reply.echoData = check.Bool(*n);
  if (auto n = r.Optional("command")) reply.command = check.Byte(*n);
  if (auto n = r.Optional("subCommand")) reply.subCommand = check.Byte(*n);
  if (auto n = r.Optional("raw")) reply.raw = check.Bytes(*n);
  if (auto n = r.Optional("latencyMs")) {
    reply.latencyMs = static_cast<uint32_t>(check.Integer(*n, 0, kMaxDelayMs));
  }
  if (auto n = r.Optional("packets")) reply.packets = static_cast<int>(check.Integer(*n, 1, 1000));
  if (auto n = r.Optional("garbage")) reply.garbage = check.Bytes(*n);
  if (auto n = r.Optional("chunkSizes")) {
    for (const Node& size : Elements(check, *n)) {
      reply.chunkSizes.push_back(static_cast<size_t>(check.Integer(size, 0, 65536)));
    }
  }
  if (auto n = r.Optional("gapMs")) reply.gapMs = static_cast<uint32_t>(check.Integer(*n, 0, kMaxDelayMs));
  if (times != nullptr) {
    *times = 1;
    if (auto n = r.Optional("times")) *times = static_cast<int>(check.Integer(*n, 1, kMaxRepeat));
  }
  return reply;
}

sim::NpaRule ReadReplies(const Checker& check, const Node& node) {
  sim::NpaRule rule;
  for (const Node& element : Elements(check, node)) {
    int times = 1;
    const sim::NpaReply reply = ReadReply(check, element, &times);
    // Repeats are written out in file order: an element with "times" 2 followed by one without it
    // makes three entries. An empty array leaves the rule without replies.
    rule.replies.insert(rule.replies.end(), static_cast<size_t>(times), reply);
  }
  return rule;
}

NpaRuleDescription ReadRule(const Checker& check, const Node& node) {
  ObjectReader r(check, node, {"command", "subCommand", "replies", "busyThenAck", "busyFlags"});
  NpaRuleDescription rule;
  rule.command = check.Byte(r.Required("command"));
  if (auto n = r.Optional("subCommand")) rule.subCommand = check.Byte(*n);
  if (r.Has("replies") && r.Has("busyThenAck")) {
    check.Fail(node.pointer, node.where + ": give either \"replies\" or \"busyThenAck\", not both");
  }
  if (r.Has("busyFlags") && !r.Has("busyThenAck")) {
    // The flags are read only together with "busyThenAck"; beside "replies" they would have no
    // effect.
    check.Fail(*r.Optional("busyFlags"), "only with \"busyThenAck\"");
  }
  if (auto n = r.Optional("busyThenAck")) {
    const int times = static_cast<int>(check.Integer(*n, 0, kMaxRepeat));
    uint8_t flags = sim::kNpaBusyFlags;
    if (auto f = r.Optional("busyFlags")) flags = check.Byte(*f);
    rule.rule = sim::NpaBusyThenAck(times, flags);
  } else {
    // If neither key is given, Required reports "replies" as the missing one.
    rule.rule = ReadReplies(check, r.Required("replies"));
  }
  return rule;
}

NpaResponderDescription ReadResponder(const Checker& check, const Node& node) {
  ObjectReader r(check, node, {"needsNpaMode", "echoLoopBack", "loopBackFlags", "rawBytesPerSecond",
                               "rules", "defaultReplies", "unsolicited"});
  NpaResponderDescription npa;
  if (auto n = r.Optional("needsNpaMode")) npa.config.needsNpaMode = check.Bool(*n);
  if (auto n = r.Optional("echoLoopBack")) npa.config.echoLoopBack = check.Bool(*n);
  if (auto n = r.Optional("loopBackFlags")) npa.config.loopBackFlags = check.Byte(*n);
  if (auto n = r.Optional("rawBytesPerSecond")) {
    npa.config.rawBytesPerSecond = static_cast<uint32_t>(check.Integer(*n, 0, 0xFFFFFFFF));
  }
  if (auto n = r.Optional("rules")) {
    std::set<std::pair<int, int>> seen;
    for (const Node& element : Elements(check, *n)) {
      NpaRuleDescription rule = ReadRule(check, element);
      // Sub-commands run from 0 to 255, so -1 can stand for a rule without one. A command may have
      // such a rule next to rules for single sub-commands; only an equal pair is refused.
      const std::pair<int, int> key{rule.command, rule.subCommand ? *rule.subCommand : -1};
      if (!seen.insert(key).second) {
        check.Fail(element.pointer, element.where + ": a second rule for the same command" +
                                        std::string(rule.subCommand ? " and sub-command" : ""));
      }
      npa.rules.push_back(std::move(rule));
    }
  }
  if (auto n = r.Optional("defaultReplies")) npa.defaultRule = ReadReplies(check, *n);
  if (auto n = r.Optional("unsolicited")) {
    ObjectReader u(check, *n, {"everyMs", "command", "reply"});
    UnsolicitedDescription packet;
    packet.everyMs = static_cast<uint32_t>(check.Integer(u.Required("everyMs"), 1, 86400000));
    const Node command = u.Required("command");
    packet.command = check.Byte(command);
    // Byte has already capped the value at FF, so only the lower end is tested here.
    if (packet.command < 0xF0) check.Fail(command, "unsolicited packets have command bytes F0 to FF");
    if (auto reply = u.Optional("reply")) packet.reply = ReadReply(check, *reply, nullptr);
    npa.unsolicited = packet;
  }
  return npa;
}

struct KindName {
  const char* name;
  DeviceKind kind;
};
// Read in both directions, by ReadKind from name to kind and by DeviceKindName back. A new kind
// needs an entry here, and the message in ReadKind lists the names separately.
constexpr KindName kKinds[] = {{"printer", DeviceKind::Printer},
                               {"storage", DeviceKind::Storage},
                               {"scanner", DeviceKind::Scanner},
                               {"fax", DeviceKind::FaxModem}};

DeviceKind ReadKind(const Checker& check, const Node& node) {
  const std::string name = check.String(node);
  for (const KindName& k : kKinds) {
    // The comparison is case-sensitive: "Printer" is refused.
    if (name == k.name) return k.kind;
  }
  check.Fail(node, Quoted(name) + " is not a kind of device (printer, storage, scanner, fax)");
}

DeviceDescription ReadDevice(const Checker& check, const Node& node) {
  if (!node.value->is_object()) check.WrongType(node, "an object");
  // The kind decides which keys belong to the device.
  const DeviceKind kind = ReadKind(check, ObjectReader(check, node, {
      "kind", "name", "vid", "pid", "serial", "instance", "instancePrefix", "upperCaseMarkers",
      "deviceId", "portNumber", "npa", "marker"}).Required("kind"));
  // The reader above accepted the keys of all kinds just to get at "kind". This one narrows them
  // to the kind found, so "deviceId" on a scanner or "marker" on a printer is refused as unknown.
  const ObjectReader r =
      kind == DeviceKind::Printer
          ? ObjectReader(check, node, {"kind", "name", "vid", "pid", "serial", "instance",
                                       "instancePrefix", "upperCaseMarkers", "deviceId",
                                       "portNumber", "npa"})
      : kind == DeviceKind::FaxModem
          ? ObjectReader(check, node, {"kind", "name", "vid", "pid", "serial", "instance",
                                       "instancePrefix", "upperCaseMarkers", "marker"})
          : ObjectReader(check, node, {"kind", "name", "vid", "pid", "serial", "instance",
                                       "instancePrefix", "upperCaseMarkers"});
  DeviceDescription device;
  device.kind = kind;
  if (auto n = r.Optional("name")) device.name = check.String(*n);
  // The limit keeps both numbers within 16 bits, so the casts lose nothing. As HexNumber reads
  // them, the number 1234 and the string "1234" are different ids.
  const uint16_t vid = static_cast<uint16_t>(check.HexNumber(r.Required("vid"), 0xFFFF));
  const uint16_t pid = static_cast<uint16_t>(check.HexNumber(r.Required("pid"), 0xFFFF));
  std::string serial;
  if (auto n = r.Optional("serial")) serial = check.String(*n);
  // Each case assigns the whole of device.usb, so the optional overrides have to come after the
  // switch; set earlier, they would be lost.
  switch (kind) {
    case DeviceKind::Printer:
      device.usb = sim::PrinterSpec(vid, pid, serial, check.String(r.Required("deviceId")));
      break;
    case DeviceKind::Storage: device.usb = sim::StorageSpec(vid, pid, serial); break;
    case DeviceKind::Scanner: device.usb = sim::ScannerSpec(vid, pid, serial); break;
    case DeviceKind::FaxModem: {
      const Node marker = r.Required("marker");
      const std::string name = check.String(marker);
      if (name != "lowerFilters" && name != "service") {
        check.Fail(marker, Quoted(name) + " is not a fax marker (lowerFilters, service)");
      }
      device.usb = sim::FaxModemSpec(
          vid, pid, serial, name == "service" ? sim::FaxMarker::Service : sim::FaxMarker::LowerFilters);
      break;
    }
  }
  if (auto n = r.Optional("instance")) device.usb.instance = check.String(*n);
  if (auto n = r.Optional("instancePrefix")) device.usb.instancePrefix = check.String(*n);
  if (auto n = r.Optional("upperCaseMarkers")) device.usb.upperCaseMarkers = check.Bool(*n);
  if (auto n = r.Optional("portNumber")) {
    device.usb.portNumber = static_cast<uint32_t>(check.Integer(*n, 0, 999));
  }
  if (kind == DeviceKind::Printer) {
    if (auto n = r.Optional("npa")) {
      device.npa = ReadResponder(check, *n);
    } else {
      // A printer without "npa" still gets a responder, with default settings. An empty npa tells
      // ApplyMachine to attach none, which is how the other kinds are left.
      device.npa = NpaResponderDescription{};
    }
  }
  return device;
}

std::string Lower(std::string text) {
  // Goes through unsigned char because tolower is undefined for negative values other than EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

MachineDescription ReadMachine(const Checker& check, const Json& root) {
  // The empty pointer matches the root's entry in the line map, and "the machine" is the very text
  // that ObjectReader::Member compares with, so the two must change together.
  const Node top{&root, "", "the machine", "the machine"};
  ObjectReader r(check, top, {"$schema", "timeScale", "loggingLevel", "readPacketModels", "devices"});
  // "$schema" names the schema an editor validates the file against.
  if (auto n = r.Optional("$schema")) check.String(*n);
  MachineDescription machine;
  if (auto n = r.Optional("timeScale")) machine.timeScale = check.Real(*n, 100000);
  if (auto n = r.Optional("loggingLevel")) machine.loggingLevel = check.HexNumber(*n, 0xFFFFFFFF);
  if (auto n = r.Optional("readPacketModels")) {
    std::vector<std::string> models;
    for (const Node& model : Elements(check, *n)) models.push_back(check.String(model));
    // An empty array is kept as an empty list, which is not the same as an absent key:
    // ApplyMachine writes the registry value for the first and leaves it alone for the second.
    machine.readPacketModels = models;
  }
  // Windows gives no two devices the same instance id: the same vendor and
  // product numbers with the same instance (the serial number by default).
  std::map<std::string, std::string> instances;
  for (const Node& element : Elements(check, r.Required("devices"))) {
    DeviceDescription device = ReadDevice(check, element);
    const std::string& instance = device.usb.instance.empty() ? device.usb.serial : device.usb.instance;
    // Devices with neither an instance nor a serial number are not compared, so several alike may
    // stand in one file.
    if (!instance.empty()) {
      std::ostringstream id;
      // Lower case makes the comparison ignore case: vendor 1234, product 5678 with serial "AB1"
      // or "ab1" both give "1234&5678#ab1".
      id << std::hex << device.usb.vid << "&" << device.usb.pid << "#" << Lower(instance);
      // The map remembers where the first device stands, for the message about the second.
      const auto [at, fresh] = instances.emplace(id.str(), element.where);
      if (!fresh) {
        check.Fail(element.pointer, element.where + ": the same vendor, product and instance as " +
                                        at->second);
      }
    }
    machine.devices.push_back(std::move(device));
  }
  return machine;
}

}  // namespace

// Syntax errors and repeated keys come back through the builder, wrong content through Refusal;
// either way error gets the source name and the line. Other exceptions pass on to the caller.
bool ParseMachineDescription(std::string_view text, const std::string& sourceName,
                             MachineDescription* machine, std::string* error) {
  ReadPosition position;
  Json root;
  LineMap lines;
  LineTrackingBuilder builder(&position, &root, &lines);
  const CountingIterator first(text.data(), &position);
  const CountingIterator last(text.data() + text.size(), &position);
  if (!Json::sax_parse(first, last, &builder)) {
    *error = sourceName + ":" + std::to_string(builder.ErrorLine()) + ": " + builder.Error();
    return false;
  }
  try {
    *machine = ReadMachine(Checker(sourceName, lines), root);
  } catch (const Refusal& refusal) {
    *error = refusal.what();
    return false;
  }
  return true;
}

bool LoadMachineFile(const std::string& path, MachineDescription* machine, std::string* error) {
  // Binary mode keeps the bytes as stored. Files with CR LF line ends still get the right line
  // numbers, because only the line feeds are counted.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return ParseMachineDescription(text.str(), path, machine, error);
}

MachineDescription BuiltInMachine() {
  MachineDescription machine;
  std::string error;
  // The text is the shipped demo.json, checked by the tests.
  if (!ParseMachineDescription(BuiltInMachineJson(), "demo.json (built in)", &machine, &error)) {
    // No user input can lead here, only a fault in the program's own text, so it is thrown instead
    // of returned as an error.
    throw std::logic_error(error);
  }
  return machine;
}

bool ApplyMachine(const MachineDescription& machine, std::vector<sim::DeviceId>* devices,
                  std::string* error) {
  // Comes first, so a refused reset returns before any setting or device is touched.
  if (!sim::Reset()) {
    *error = "the simulated machine cannot be set up while a module is loaded";
    return false;
  }
  sim::SetTimeScale(machine.timeScale);
  // A setting absent from the description is not written, so it stays as the reset left it.
  if (machine.loggingLevel &&
      !sim::RegSetDword(kModuleSettingsKey, "LoggingLevel", *machine.loggingLevel)) {
    *error = "the LoggingLevel value could not be written";
    return false;
  }
  if (machine.readPacketModels &&
      !sim::RegSetMultiString(kModuleSettingsKey, "ReadPacketModels", *machine.readPacketModels)) {
    *error = "the ReadPacketModels value could not be written";
    return false;
  }
  // The caller's list is replaced only once the settings have been written; the earlier returns
  // leave it as it was.
  devices->clear();
  for (const DeviceDescription& device : machine.devices) {
    const sim::DeviceId id = sim::PlugIn(device.usb);
    // Ids are added in the order of the description, so the one at index i belongs to
    // machine.devices[i].
    devices->push_back(id);
    if (!device.npa) continue;
    const NpaResponderDescription& npa = *device.npa;
    sim::AttachNpaPrinter(id, npa.config);
    for (const NpaRuleDescription& rule : npa.rules) {
      if (rule.subCommand) {
        sim::SetNpaRule(id, rule.command, *rule.subCommand, rule.rule);
      } else {
        sim::SetNpaRule(id, rule.command, rule.rule);
      }
    }
    if (npa.defaultRule) sim::SetNpaDefaultRule(id, *npa.defaultRule);
    if (npa.unsolicited) {
      sim::NpaSendUnsolicitedEvery(id, npa.unsolicited->everyMs, npa.unsolicited->command,
                                   npa.unsolicited->reply);
    }
  }
  return true;
}

const char* DeviceKindName(DeviceKind kind) {
  for (const KindName& k : kKinds) {
    if (k.kind == kind) return k.name;
  }
  // Reached only for a value that kKinds lacks, such as a kind added to the enum but not to the
  // table.
  return "device";
}

}  // namespace qenusb
