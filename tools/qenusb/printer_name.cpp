/*
 * Turns what a user typed into matching enumeration records. The name is tried as a numeric handle
 * first, then against the port, the port name and the serial number, and the first kind that
 * matches ends the search. The serial number is cut out of the port name, so it depends on that
 * name's form.
 */
#include "printer_name.h"

#include <cctype>
#include <cstring>

namespace qenusb {
namespace {

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A decimal handle of 16 bits, or -1.
long HandleNumber(const std::string& text) {
  // Five digits are enough for 65535 and keep the sum far from overflow; "65536" passes here and
  // is refused by the range test at the end.
  if (text.empty() || text.size() > 5) return -1;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= 0xFFFF ? value : -1;
}

template <typename Key>
std::vector<QEN_PRINTER> Matching(const std::vector<QEN_PRINTER>& printers, Key key,
                                  const std::string& name) {
  std::vector<QEN_PRINTER> found;
  for (const QEN_PRINTER& p : printers) {
    const std::string value = key(p);
    // Printers without a serial number yield an empty key, which must not match an empty name.
    if (!value.empty() && SameText(value, name)) found.push_back(p);
  }
  return found;
}

}  // namespace

std::string PortOf(const QEN_PRINTER& printer) {
  // The length is bounded by the field, so a name that fills it without a terminating zero is not
  // read past its end.
  return std::string(printer.portName, strnlen(printer.portName, sizeof printer.portName));
}

std::string PortNameOf(const QEN_PRINTER& printer) {
  return std::string(printer.printerName, strnlen(printer.printerName, sizeof printer.printerName));
}

std::string SerialOf(const QEN_PRINTER& printer) {
  const std::string name = PortNameOf(printer);
  const size_t open = name.find('(');
  // An empty name has no parenthesis, so the first test keeps back() from being called on it.
  if (open == std::string::npos || name.back() != ')') return "";
  // For "usb-desk_310(dk310x9)" the parenthesis is at 12 and the size is 21, so 7 characters from
  // 13 are taken.
  return name.substr(open + 1, name.size() - open - 2);
}

std::vector<QEN_PRINTER> PrintersNamed(const std::vector<QEN_PRINTER>& printers,
                                       const std::string& name) {
  const long handle = HandleNumber(name);
  if (handle >= 0) {
    for (const QEN_PRINTER& p : printers) {
      if (p.bibiHandle == handle) return {p};
    }
  }
  // A number that is no current handle still gets here, so a serial number made of digits can be
  // found.
  for (auto key : {PortOf, PortNameOf, SerialOf}) {
    std::vector<QEN_PRINTER> found = Matching(printers, key, name);
    if (!found.empty()) return found;
  }
  return {};
}

}  // namespace qenusb
