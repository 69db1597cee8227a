// The log decoder keeps its own copy of the module's line formats and dump
// labels. This test reads the module's sources and fails, naming the pattern,
// when a pattern no longer stands there: a format text changed in the module
// would otherwise leave the decoder counting its lines as unknown.
#include "log_patterns.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The module's string literals, adjacent ones joined as the compiler joins them.

class LiteralReader {
 public:
  explicit LiteralReader(const std::string& text) : text_(text) {}

  std::vector<std::string> Read() {
    while (at_ < text_.size()) {
      if (Starts("//")) {
        SkipPast("\n");
      } else if (Starts("/*")) {
        SkipPast("*/");
      } else if (text_[at_] == '"') {
        pending_ = pending_.value_or("") + StringBody();
      } else if (text_[at_] == '\'') {
        Finish();
        SkipCharLiteral();
      } else {
        if (!IsBlank(text_[at_])) Finish();
        ++at_;
      }
    }
    Finish();
    return std::move(out_);
  }

 private:
  static bool IsBlank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
  bool Starts(const char* s) const {
    return text_.compare(at_, std::char_traits<char>::length(s), s) == 0;
  }
  void SkipPast(const char* end) {
    const size_t found = text_.find(end, at_ + 2);
    at_ = found == std::string::npos ? text_.size() : found + std::char_traits<char>::length(end);
  }
  void SkipCharLiteral() {
    for (++at_; at_ < text_.size() && text_[at_] != '\''; ++at_) {
      if (text_[at_] == '\\') ++at_;
    }
    ++at_;
  }
  // The text of the literal at `at_`, its escapes resolved.
  std::string StringBody() {
    std::string s;
    for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
      if (text_[at_] != '\\' || at_ + 1 >= text_.size()) {
        s += text_[at_];
        continue;
      }
      const char e = text_[++at_];
      s += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == '0' ? '\0' : e;
    }
    ++at_;
    return s;
  }
  void Finish() {
    if (pending_) out_.push_back(std::move(*pending_));
    pending_.reset();
  }

  const std::string& text_;
  size_t at_ = 0;
  std::optional<std::string> pending_;
  std::vector<std::string> out_;
};

std::vector<std::string> ModuleLiterals() {
  std::vector<std::string> literals;
  for (const char* folder : {"frame", "npa", "channel", "discovery", "enumapi"}) {
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(QEN_SOURCE_DIR) / "src" / folder)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      for (std::string& s : LiteralReader(text.str()).Read()) literals.push_back(std::move(s));
    }
  }
  return literals;
}

// ---------------------------------------------------------------------------
// A decoder pattern against a module format, both as printf formats: literal
// characters and conversions.

struct Token {
  char conv = 0;  // 0 for a literal character; else the conversion letter
  char c = 0;
  bool operator==(const Token& o) const { return conv == o.conv && c == o.c; }
};
using Tokens = std::vector<Token>;

// The decoder ignores blanks and line feeds at both ends of formats and lines.
std::string Trim(const std::string& s) {
  const size_t from = s.find_first_not_of(" \n");
  if (from == std::string::npos) return "";
  size_t to = s.size();
  while (to > from && (s[to - 1] == ' ' || s[to - 1] == '\n' || s[to - 1] == '\r')) --to;
  return s.substr(from, to - from);
}

Tokens Tokenise(const std::string& s) {
  Tokens out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%' || i + 1 >= s.size()) {
      out.push_back({0, s[i]});
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && std::string("-+ #0123456789.hlz").find(s[j]) != std::string::npos) ++j;
    if (j >= s.size()) {
      out.push_back({0, s[i]});
      continue;
    }
    out.push_back(s[j] == '%' ? Token{0, '%'} : Token{s[j], 0});
    i = j;
  }
  return out;
}

bool IsNumber(char conv) {
  return conv == 'd' || conv == 'i' || conv == 'u' || conv == 'x' || conv == 'X';
}

// True when some text printf writes for `module` matches `pattern` as the
// decoder reads it. A pattern's %s takes any run of the module's format; its
// numbers take a number conversion or literal digits; its literal characters
// take only the same literal characters, never a field the module fills in.
class FormatMatch {
 public:
  FormatMatch(const Tokens& pattern, const Tokens& module) : p_(pattern), m_(module) {}
  bool Run() { return From(0, 0); }

 private:
  bool From(size_t i, size_t j) {
    const auto key = std::make_pair(i, j);
    auto known = memo_.find(key);
    if (known != memo_.end()) return known->second;
    const bool result = Compute(i, j);
    memo_[key] = result;
    return result;
  }

  bool Compute(size_t i, size_t j) {
    if (i == p_.size()) return j == m_.size();
    const Token& p = p_[i];
    if (p.conv == 0) return j < m_.size() && m_[j] == p && From(i + 1, j + 1);
    if (p.conv == 's') {
      for (size_t k = j; k <= m_.size(); ++k) {
        if (From(i + 1, k)) return true;
      }
      return false;
    }
    if (p.conv == 'c')
      return j < m_.size() && (m_[j].conv == 0 || m_[j].conv == 'c') && From(i + 1, j + 1);
    // A number: signed and unsigned decimals stand for each other; hex takes all.
    const bool hex = p.conv == 'x';
    if (j < m_.size() && IsNumber(m_[j].conv) &&
        (hex || (m_[j].conv != 'x' && m_[j].conv != 'X')) && From(i + 1, j + 1)) {
      return true;
    }
    for (size_t k = j;
         k < m_.size() && m_[k].conv == 0 && std::isxdigit(static_cast<unsigned char>(m_[k].c)) &&
         (hex || std::isdigit(static_cast<unsigned char>(m_[k].c)));
         ++k) {
      if (From(i + 1, k + 1)) return true;
    }
    return false;
  }

  const Tokens& p_;
  const Tokens& m_;
  std::map<std::pair<size_t, size_t>, bool> memo_;
};

bool Matches(const Tokens& pattern, const Tokens& module) {
  return FormatMatch(pattern, module).Run();
}

// A format of the module whose first field is another of its formats, filled in
// before ("%s timeSpent: ..." after the text of the call's outcome), is matched
// with that format in place of the field.
bool MatchesComposed(const Tokens& pattern, const Tokens& module, const std::vector<Tokens>& all) {
  const bool leadingField = module.size() > 1 && module[0].conv == 's';
  const bool stamp = leadingField && module[1].conv == 0 &&
                     (module[1].c == '.' || module[1].c == ' ') && module.size() > 2 &&
                     module[2].conv == 'u';
  if (!leadingField || stamp) return false;
  for (const Tokens& first : all) {
    Tokens joined = first;
    joined.insert(joined.end(), module.begin() + 1, module.end());
    if (Matches(pattern, joined)) return true;
  }
  return false;
}

class ModuleTexts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const std::string& literal : ModuleLiterals()) {
      literals_.insert(literal);
      formats_.push_back(Tokenise(Trim(literal)));
    }
  }
  static bool StandsInModule(const std::string& pattern) {
    const Tokens p = Tokenise(Trim(pattern));
    for (const Tokens& f : formats_) {
      if (Matches(p, f)) return true;
    }
    for (const Tokens& f : formats_) {
      if (MatchesComposed(p, f, formats_)) return true;
    }
    return false;
  }
  static std::set<std::string> literals_;
  static std::vector<Tokens> formats_;
};
std::set<std::string> ModuleTexts::literals_;
std::vector<Tokens> ModuleTexts::formats_;

TEST_F(ModuleTexts, EveryLinePatternStandsInTheModule) {
  ASSERT_GT(formats_.size(), 100u) << "the module's sources were not read from " << QEN_SOURCE_DIR;
  for (const qenusb::LinePattern& pattern : qenusb::LinePatterns()) {
    EXPECT_TRUE(StandsInModule(pattern.format))
        << "no format of the module gives the decoder's pattern \"" << pattern.format << "\"";
  }
}

TEST_F(ModuleTexts, EveryDumpLabelIsOneOfTheModule) {
  for (const char* label : qenusb::DumpLabels()) {
    EXPECT_EQ(literals_.count(label), 1u) << "the module has no dump label \"" << label << "\"";
  }
}

// The comparison itself: what it must accept and what it must refuse, so that
// a pattern cannot stand in the module by a match that is too lenient.
TEST(FormatMatch, AcceptsWhatPrintfCouldWriteAndNothingElse) {
  struct Case {
    const char* pattern;
    const char* module;
    bool matches;
  };
  const Case cases[] = {
      {"%s.%u NetOpen(): set pfnCallBack to:%d  \n", "%s.%u NetOpen(): set pfnCallBack to:%d  \n",
       true},
      {"while DLL_PROCESS_DETACH, %s", "while DLL_PROCESS_DETACH, closed handle:%d, to hmtxA \n",
       true},
      {"Cleaning up %s", "Cleaning up %s", true},
      {"handle:%d", "handle:1001", true},
      {"handle:%d", "handle:%u", true},
      {"Function:%x", "Function:%02X", true},
      {"%%d done", "%%d done", true},
      {"ReadPort[%d]", "ReadPort[%x]", false},         // hex digits need not be decimal
      {"handle:%d", "handle:%s", false},               // a text field is no number
      {"Cleaning up hmtxA", "Cleaning up %s", false},  // a filled field is no literal
      {"NetOpen(): set", "NetOpen(): set pfnCallBack", false},
      {"NetOpen(): set pfnCallBack", "NetOpen(): set", false},
      {"trucPkt", "truncPkt", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Matches(Tokenise(Trim(c.pattern)), Tokenise(Trim(c.module))), c.matches)
        << c.pattern << " ~ " << c.module;
  }
  const std::vector<Tokens> all = {Tokenise("%s.%u NetWrite[%d]: Exiting, rc=OKAY"),
                                   Tokenise("%s timeSpent: %d milli sec")};
  EXPECT_TRUE(MatchesComposed(
      Tokenise("%s.%u NetWrite[%d]: Exiting, rc=OKAY timeSpent: %d milli sec"), all[1], all));
  EXPECT_FALSE(MatchesComposed(
      Tokenise("%s.%u NetWrite[%d]: Exiting, rc=FAIL timeSpent: %d milli sec"), all[1], all));
  // The stamp is no field for another format.
  EXPECT_FALSE(MatchesComposed(Tokenise("%s.%u NetWrite[%d]: Exiting, rc=OKAY.%u timeSpent: %d"),
                               Tokenise("%s.%u timeSpent: %d"), all));
}

TEST(LiteralReader, JoinsAdjacentLiteralsAndSkipsCommentsAndCharacters) {
  const std::string source =
      "// \"not this\"\n"
      "f(\"one \" /* \"nor this\" */ \"two\\n\", '\"', \"three \\\"q\\\"\");\n"
      "g(\"a\"\n   \"b\");";
  EXPECT_EQ(LiteralReader(source).Read(),
            (std::vector<std::string>{"one two\n", "three \"q\"", "ab"}));
}

}  // namespace
