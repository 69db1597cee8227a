/*
 * Finds the format that could have printed a message and takes the printed fields back out of it.
 * The formats are compiled into pieces on first use; MatchLine then walks them in table order,
 * discards those whose anchor is absent and lets MatchFrom try the rest. MatchFrom works piece by
 * piece and recurses for the remainder, so a field that was taken too short can be taken again
 * longer.
 */
#include "log_matcher.h"

#include "log_text.h"

namespace qenusb {
namespace {

// One piece of a format: literal text, or a conversion ('s', 'd', 'u', 'x',
// 'c', or 'T' for the time stamp).
struct Piece {
  // Zero marks literal text, the one kind of piece that fills the text member.
  char conv = 0;
  std::string text;
};

struct CompiledPattern {
  const LinePattern* pattern;
  std::vector<Piece> pieces;
  std::string anchor;  // the longest literal piece; a message without it cannot match
};

// Conversions are a single letter after the percent sign. Widths and flags are not understood, so
// a format in the table has to go without them.
std::vector<Piece> CompileFormat(std::string_view format) {
  std::vector<Piece> pieces;
  auto literal = [&pieces](char c) {
    if (pieces.empty() || pieces.back().conv != 0) pieces.push_back(Piece{});
    pieces.back().text += c;
  };
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      literal(format[i]);
      continue;
    }
    const char conv = format[i + 1];
    // The five characters of "%s.%u" become one stamp piece. A format therefore cannot use that
    // sequence for two ordinary fields.
    if (conv == 's' && i + 3 < format.size() && (format[i + 2] == '.' || format[i + 2] == ' ') &&
        format[i + 3] == '%' && i + 4 < format.size() && format[i + 4] == 'u') {
      pieces.push_back(Piece{'T', {}});
      i += 4;
    } else if (conv == '%') {
      literal('%');
      ++i;
    } else {
      pieces.push_back(Piece{conv, {}});
      ++i;
    }
  }
  return pieces;
}

const std::vector<CompiledPattern>& Patterns() {
  // Built once per process; the tool is single-threaded.
  static const std::vector<CompiledPattern> compiled = [] {
    std::vector<CompiledPattern> out;
    for (const LinePattern& pattern : LinePatterns()) {
      CompiledPattern p{&pattern, CompileFormat(Trim(pattern.format)), {}};
      for (const Piece& piece : p.pieces) {
        if (piece.conv == 0 && piece.text.size() > p.anchor.size()) p.anchor = piece.text;
      }
      out.push_back(std::move(p));
    }
    return out;
  }();
  return compiled;
}

// Matches pieces from i on against t from pos on, and succeeds only at the exact end of the text.
// pos never exceeds t.size(), which compare and substr rely on.
bool MatchFrom(const std::vector<Piece>& pieces, size_t i, std::string_view t, size_t pos,
               MatchState& m) {
  if (i == pieces.size()) return pos == t.size();
  const Piece& p = pieces[i];
  switch (p.conv) {
    case 0:
      return t.compare(pos, p.text.size(), p.text) == 0 &&
             MatchFrom(pieces, i + 1, t, pos + p.text.size(), m);
    case 'T': {
      LogTime time;
      const size_t n = StampAt(t, pos, &time);
      if (n == 0) return false;
      m.stamp = time;
      return MatchFrom(pieces, i + 1, t, pos + n, m);
    }
    case 'd':
    case 'u':
    case 'x': {
      size_t end = pos;
      if (p.conv == 'd' && end < t.size() && t[end] == '-') ++end;
      const size_t digitsFrom = end;
      while (end < t.size() && (p.conv == 'x' ? IsHex(t[end]) : IsDigit(t[end]))) ++end;
      if (end == digitsFrom) return false;
      // The whole run of digits is taken and no shorter one is tried. The field is popped again if
      // the rest fails, so args holds just the fields of the successful path.
      m.args.emplace_back(t.substr(pos, end - pos));
      if (MatchFrom(pieces, i + 1, t, end, m)) return true;
      m.args.pop_back();
      return false;
    }
    case 'c':
      if (pos >= t.size()) return false;
      m.args.emplace_back(t.substr(pos, 1));
      if (MatchFrom(pieces, i + 1, t, pos + 1, m)) return true;
      m.args.pop_back();
      return false;
    default: {  // 's': the shortest text that lets the rest match
      if (i + 1 == pieces.size()) {
        m.args.emplace_back(t.substr(pos));
        return true;
      }
      const Piece& next = pieces[i + 1];
      for (size_t end = pos; end <= t.size(); ++end) {
        if (next.conv == 0) {
          // Jumps straight to the next place where the following literal occurs, since no other
          // end could match.
          end = t.find(next.text, end);
          if (end == std::string_view::npos) return false;
        }
        m.args.emplace_back(t.substr(pos, end - pos));
        if (MatchFrom(pieces, i + 1, t, end, m)) return true;
        m.args.pop_back();
      }
      return false;
    }
  }
}

}  // namespace

const LinePattern* MatchLine(std::string_view text, MatchState& m) {
  for (const CompiledPattern& p : Patterns()) {
    if (!p.anchor.empty() && text.find(p.anchor) == std::string_view::npos) continue;
    // Clears what the pattern before left behind. After a null return m may still hold a stamp
    // from a failed attempt, so it counts only with a match.
    m = MatchState{};
    if (MatchFrom(p.pieces, 0, text, 0, m)) return p.pattern;
  }
  return nullptr;
}

}  // namespace qenusb
