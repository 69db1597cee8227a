// The module's own texts as the log decoder reads them: the format of each
// line kind it recognises, and the labels of the module's hex dumps.
//
// A format is matched against a message as printf would have written it: %s is
// any text, %d a signed and %u an unsigned decimal, %x hexadecimal digits, %c
// one character; "%s.%u" (or "%s %u") is the caller's time stamp. Line feeds
// and blanks at the ends of a format do not take part.
#pragma once

#include <cstddef>

#include "log_records.h"

namespace qenusb {

struct LinePattern {
  LineKind kind;
  const char* format;
  const char* what;  // for the kinds the summary lists by description
};

// A fixed table of the decoder, walked with a range for.
template <typename T>
struct TableView {
  const T* first;
  size_t count;
  const T* begin() const { return first; }
  const T* end() const { return first + count; }
};

// Every pattern, in the order they are tried: the first that matches wins.
TableView<LinePattern> LinePatterns();

// The labels the module gives its hex dumps.
TableView<const char*> DumpLabels();

}  // namespace qenusb
