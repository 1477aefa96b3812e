// Session scripts: a small line-oriented reader in the manner of the BASIC dialects that hosts
// of the control were written in, with errors that name the line and what was expected there.
#include "host/script.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace kvora::host {
namespace {

// Turns script text into ScriptStatement records, and a record back into script text. ParseScript
// cuts the text into lines and ParseLine reads each one with a LineReader, a cursor that skips
// blanks, takes names and converts values. The first error stops the run and travels up, gaining
// the argument or statement name and then the source and line number. References such as ${NAME}
// are only checked for their form here and stay in the text; ExpandString, which does that check,
// also replaces them when given a real lookup.
struct Constant {
  std::string_view name;
  std::int32_t value;
};

// The control's enumeration CoordsComando_A and the automation Booleans.
constexpr Constant kConstants[] = {
    {"COORDS_XYZ", 0}, {"COORDS_LATLONG", 1}, {"COORDS_UTM", 2}, {"True", -1}, {"False", 0},
};

// Folds only ASCII letters, so the result doesn't depend on the locale, and bytes above 0x7F must
// match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// What a character looks like in an error: printable ASCII as itself, the rest as a code.
std::string Shown(char c) {
  // A plain char may be signed; without the cast, byte 0xE9 could become negative and print as
  // 0xFFFFFFE9.
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7F) return std::string("'") + c + "'";
  char buf[16];
  std::snprintf(buf, sizeof buf, "byte 0x%02X", u);
  return buf;
}

// Names inside ${...} follow the same rule as identifiers: GPS_PORT passes, while an empty name or
// 2ND is refused.
bool ValidName(std::string_view name) {
  if (name.empty() || !IsIdentStart(name[0])) return false;
  for (const char c : name) {
    if (!IsIdentChar(c)) return false;
  }
  return true;
}

// Cursor over one line. It only borrows the text, so the line must outlive the reader and the
// views Identifier returns. i_ never passes the end of s_, and after a failure it stays where
// reading stopped, which lets the caller name the character found there.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : s_(text) {}

  void SkipBlanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  // The end of the statement: the end of the line or a comment.
  bool AtEnd() {
    // Skipping first means that Current, called after AtEnd returned false, shows the offending
    // character and not a blank.
    SkipBlanks();
    return i_ >= s_.size() || s_[i_] == '\'' || s_[i_] == '#';
  }
  // The '\0' for the end of the line is unambiguous because ParseScript refuses lines that hold a
  // 0 byte.
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool Take(char c) {
    SkipBlanks();
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  std::string_view Identifier() {
    SkipBlanks();
    const std::size_t start = i_;
    if (i_ < s_.size() && IsIdentStart(s_[i_])) {
      while (i_ < s_.size() && IsIdentChar(s_[i_])) ++i_;
    }
    return s_.substr(start, i_ - start);
  }
  // "Rem" only counts as a keyword when a blank or the end follows it.
  bool TakeKeyword(std::string_view word) {
    SkipBlanks();
    // The size test comes first; its subtraction cannot wrap since i_ is at most the size.
    if (s_.size() - i_ < word.size() || !EqualsNoCase(s_.substr(i_, word.size()), word)) {
      return false;
    }
    const std::size_t after = i_ + word.size();
    // A longer name that merely begins with the word is left alone: Remote is not Rem, and the
    // cursor has not moved past it.
    if (after < s_.size() && IsIdentChar(s_[after])) return false;
    i_ = after;
    return true;
  }

  bool Value(ScriptValue& v, std::string& error) {
    SkipBlanks();
    const char c = Peek();
    if (c == '"') return String(v, error);
    // A sign or & can only begin a number, so Integer gets it and reports what is missing after
    // it.
    if (IsDigit(c) || c == '-' || c == '+' || c == '&') return Integer(v, error);
    if (IsIdentStart(c)) {
      const std::string_view name = Identifier();
      for (const Constant& k : kConstants) {
        if (EqualsNoCase(name, k.name)) {
          v = ScriptValue::Integer(k.value);
          return true;
        }
      }
      error = "unknown name " + std::string(name) +
              " (values are numbers, \"strings\", COORDS_XYZ, COORDS_LATLONG, COORDS_UTM, "
              "True or False)";
      return false;
    }
    if (c == '\0' || c == '\'' || c == '#') {
      error = "a value is missing (a number or a \"string\")";
    } else {
      error = "expected a number or a \"string\", found " + Shown(c);
    }
    return false;
  }

  // A decimal number of seconds, for Wait.
  bool Seconds(double& out, std::string& error) {
    SkipBlanks();
    const std::size_t start = i_;
    while (i_ < s_.size() && (IsDigit(s_[i_]) || s_[i_] == '.')) ++i_;
    const std::string digits(s_.substr(start, i_ - start));
    char* end = nullptr;
    const double v = digits.empty() ? -1.0 : std::strtod(digits.c_str(), &end);
    // strtod must use up all the collected characters: for 1.2.3 it stops after 1.2 and the line
    // is refused. A minus sign is never collected, so -5 leaves digits empty and fails as well.
    if (digits.empty() || end != digits.c_str() + digits.size() || !(v >= 0.0) ||
        v > kMaxWaitSeconds) {
      error = "Wait wants a number of seconds (0 to a year), or nothing to wait until stopped";
      return false;
    }
    out = v;
    return true;
  }

  char Current() const { return Peek(); }

 private:
  bool String(ScriptValue& v, std::string& error) {
    ++i_;  // opening quote
    std::string text;
    for (;;) {
      if (i_ >= s_.size()) {
        error = "a string is not closed (a \" is missing)";
        return false;
      }
      const char c = s_[i_++];
      if (c == '"') {
        // Two quotes in a row stand for one and the string goes on: "a""b" gives a"b. A single
        // quote ends it.
        if (Peek() == '"') {
          text.push_back('"');
          ++i_;
          continue;
        }
        break;
      }
      text.push_back(c);
    }
    // Checked while parsing, so that a malformed reference is reported with its line before any
    // statement runs.
    if (!CheckReferences(text, error)) return false;
    v = ScriptValue::String(std::move(text));
    return true;
  }

  bool Integer(ScriptValue& v, std::string& error) {
    bool negative = false;
    if (Peek() == '-' || Peek() == '+') {
      negative = Peek() == '-';
      ++i_;
      SkipBlanks();
    }
    std::int64_t value = 0;
    bool any = false;
    bool overflow = false;
    // An & without H falls through to the decimal loop, which finds no digit, and the error names
    // the &.
    if (Peek() == '&' && i_ + 1 < s_.size() && (s_[i_ + 1] == 'H' || s_[i_ + 1] == 'h')) {
      // &H hexadecimal: 32 bits, as an unsigned pattern (&HFFFFFFFF is -1).
      i_ += 2;
      while (i_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[i_]))) {
        const char h = s_[i_++];
        // Setting bit 0x20 turns an upper-case letter into lower case: F becomes f, then 102 - 97
        // + 10 = 15.
        const int d = IsDigit(h) ? h - '0' : (h | 0x20) - 'a' + 10;
        // Past 32 bits the digits are still consumed, but no longer added up.
        if (!overflow) value = value * 16 + d;
        overflow = overflow || value > 0xFFFFFFFFLL;
        any = true;
      }
      // The 32-bit pattern is reread as signed: &HFFFFFFFF is 4294967295 here and becomes -1.
      if (any && !overflow) value = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    } else {
      while (i_ < s_.size() && IsDigit(s_[i_])) {
        if (!overflow) value = value * 10 + (s_[i_] - '0');
        ++i_;
        // The limit is one above the largest positive value because the sign is applied later:
        // -2147483648 must get through, and 2147483648 without a minus is refused by the range
        // check below.
        overflow = overflow || value > 2147483648LL;
        any = true;
      }
    }
    if (!any) {
      error = "expected a number, found " +
              (Peek() == '\0' ? std::string("the end of the line") : Shown(Peek()));
      return false;
    }
    // Catches 12x and 1.5, which would otherwise be read as 12 and 1 with something left over.
    if (i_ < s_.size() && (IsIdentChar(s_[i_]) || s_[i_] == '.')) {
      error = "a value must be a whole number (found " + Shown(s_[i_]) + " in it)";
      return false;
    }
    // Negating in 64 bits is what keeps -&H80000000 defined: it gives 2147483648, which the range
    // check then refuses.
    if (negative) value = -value;
    if (overflow || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
      error = "the number does not fit in 32 bits";
      return false;
    }
    v = ScriptValue::Integer(static_cast<std::int32_t>(value));
    return true;
  }

  // Runs ExpandString with a lookup that knows every name, so only an unclosed ${ or an invalid
  // name can fail; the expanded text is thrown away.
  static bool CheckReferences(std::string_view text, std::string& error) {
    std::string ignored;
    return ExpandString(
        text, [](std::string_view) { return std::optional<std::string>(std::string()); }, ignored,
        error);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// A blank or comment line succeeds and adds nothing. A statement is appended only once its whole
// line has been accepted.
bool ParseLine(std::string_view line, int number, std::vector<ScriptStatement>& out,
               std::string& error) {
  LineReader r(line);
  if (r.AtEnd() || r.TakeKeyword("Rem")) return true;
  // The result is ignored because the word is optional; the name must follow either way.
  r.TakeKeyword("Call");
  const std::string_view name = r.Identifier();
  if (name.empty()) {
    error = "expected the name of a method or property, found " + Shown(r.Current());
    return false;
  }
  ScriptStatement st;
  st.line = number;
  st.name = std::string(name);

  const bool waitFix = EqualsNoCase(name, "WaitFix");
  if (waitFix || EqualsNoCase(name, "Wait")) {
    st.kind = waitFix ? StatementKind::kWaitFix : StatementKind::kWait;
    // Stored in one spelling whatever the case in the script, so wait 5 is kept as Wait.
    st.name = waitFix ? "WaitFix" : "Wait";
    // Without a number waitSeconds keeps its default of -1, which means until stopped.
    if (!r.AtEnd() && !r.Seconds(st.waitSeconds, error)) return false;
    if (!r.AtEnd()) {
      error = st.name + " takes one number of seconds; " + Shown(r.Current()) + " follows it";
      return false;
    }
    out.push_back(std::move(st));
    return true;
  }

  if (r.Take('=')) {
    st.kind = StatementKind::kPropertyPut;
    ScriptValue v;
    if (!r.Value(v, error)) {
      error = st.name + " = ...: " + error;
      return false;
    }
    st.args.push_back(std::move(v));
    if (!r.AtEnd()) {
      error = st.name + " = takes one value; " + Shown(r.Current()) + " follows it";
      return false;
    }
    out.push_back(std::move(st));
    return true;
  }

  const bool parenthesised = r.Take('(');
  // Both Name and Name() are calls without arguments; the loop below expects at least one value.
  const bool empty = parenthesised ? r.Take(')') : r.AtEnd();
  if (!empty) {
    for (;;) {
      ScriptValue v;
      if (!r.Value(v, error)) {
        error = st.name + ", argument " + std::to_string(st.args.size() + 1) + ": " + error;
        return false;
      }
      st.args.push_back(std::move(v));
      // A comma demands another value, so Name 1, fails with argument 2 missing.
      if (r.Take(',')) continue;
      if (parenthesised) {
        if (!r.Take(')')) {
          error = st.name + ": expected ',' or ')' after argument " +
                  std::to_string(st.args.size()) + ", found " +
                  (r.AtEnd() ? std::string("the end of the line") : Shown(r.Current()));
          return false;
        }
      }
      break;
    }
  }
  // Reached with text left over, as in Name 1 2, where the 2 is reported.
  if (!r.AtEnd()) {
    error = st.name + ": expected ',' between arguments, found " + Shown(r.Current());
    return false;
  }
  out.push_back(std::move(st));
  return true;
}

}  // namespace

bool ParseScript(std::string_view text, std::string_view sourceName,
                 std::vector<ScriptStatement>& out, std::string& error) {
  // Cleared first and filled only at the end from a separate list, so a failure leaves it empty.
  out.clear();
  if (text.size() > kMaxScriptBytes) {
    error = std::string(sourceName) + ": larger than a session script can be (" +
            std::to_string(kMaxScriptBytes) + " bytes)";
    return false;
  }
  // The mark would otherwise be taken for the start of the first statement and refused as not a
  // name.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // UTF-8 byte-order mark
  std::vector<ScriptStatement> statements;
  int number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline; then all the remaining text is consumed and the loop ends.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // LineReader would mistake a 0 byte for the end of the line.
    if (line.find('\0') != std::string_view::npos) {
      error = std::string(sourceName) + ":" + std::to_string(number) +
              ": a 0 byte in the line (is this a text file?)";
      return false;
    }
    std::string lineError;
    if (!ParseLine(line, number, statements, lineError)) {
      error = std::string(sourceName) + ":" + std::to_string(number) + ": " + lineError;
      return false;
    }
  }
  out = std::move(statements);
  return true;
}

// For example a${B} becomes a$${B}, which ExpandString turns back into a${B}.
std::string LiteralText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '$') out.push_back('$');
    out.push_back(c);
  }
  return out;
}

std::string FormatStatement(const ScriptStatement& st) {
  auto value = [](const ScriptValue& v) {
    if (v.kind == ScriptValue::Kind::kInteger) return std::to_string(v.integer);
    // Already in script form: only the quotes need doubling; ${...} stays a reference.
    std::string out = "\"";
    for (const char c : v.text) {
      if (c == '"')
        out += "\"\"";
      else
        out.push_back(c);
    }
    return out + "\"";
  };
  switch (st.kind) {
    case StatementKind::kWait:
    case StatementKind::kWaitFix: {
      if (st.waitSeconds < 0) return st.name;
      // Plain decimal digits, as the reader takes them, and as few as give the value back.
      char buf[400];
      // An exponent form such as 1e-05 could not be read back, since Seconds collects only digits
      // and dots.
      const auto r = std::to_chars(buf, buf + sizeof buf, st.waitSeconds, std::chars_format::fixed);
      return st.name + " " + std::string(buf, r.ec == std::errc() ? r.ptr : buf);
    }
    case StatementKind::kPropertyPut:
      return st.name + " = " + (st.args.empty() ? std::string("0") : value(st.args[0]));
    case StatementKind::kCall: {
      std::string out = st.name;
      for (std::size_t i = 0; i < st.args.size(); ++i) {
        out += (i == 0 ? " " : ", ") + value(st.args[i]);
      }
      return out;
    }
  }
  return st.name;
}

// A single pass from left to right. On failure `out` may hold the part already expanded, so use it
// only when the result is true.
bool ExpandString(std::string_view text,
                  const std::function<std::optional<std::string>(std::string_view)>& lookup,
                  std::string& out, std::string& error) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A $ at the very end, or before anything but $ or {, stands for itself.
    if (c != '$' || i + 1 >= text.size()) {
      out.push_back(c);
      continue;
    }
    if (text[i + 1] == '$') {
      out.push_back('$');
      ++i;
      continue;
    }
    if (text[i + 1] != '{') {
      out.push_back(c);
      continue;
    }
    const std::size_t close = text.find('}', i + 2);
    if (close == std::string_view::npos) {
      error = "a ${ is not closed with }";
      return false;
    }
    // In a${B}c the $ is at 1 and the brace at 4, so the name is the 4 - 1 - 2 = 1 character from
    // 3: B.
    const std::string_view name = text.substr(i + 2, close - i - 2);
    if (!ValidName(name)) {
      error = "${" + std::string(name) + "} is not a name (letters, digits and _)";
      return false;
    }
    const std::optional<std::string> value = lookup(name);
    if (!value) {
      error = "${" + std::string(name) + "} names nothing: no such setting or environment variable";
      return false;
    }
    out += *value;
    // Scanning resumes after the brace, so a $ inside the value just inserted is not expanded
    // again.
    i = close;
  }
  return true;
}

}  // namespace kvora::host
