// The field command line. Short forms keep to words a person types with cold hands; anything
// else is read as a script statement, so every call of the control stays reachable.
#include "host/field_commands.hpp"

#include <cstdio>

#include "host/control_calls.hpp"
#include "platform/kernel/ascii.hpp"
#include "platform/kernel/utf.hpp"
#include "recording/records.hpp"

namespace kvora::host {
namespace {

// Turns a typed line into a FieldCommand and checks the feature calls that come out of it.
// ParseFieldCommand builds start, end and attr from the FeatureState and hands other text to the
// script parser; it reads that state but does not change it. TypedCallProblem compares a call with
// the state and the recording, and NoteFeatureCall records a start or an end, so that the next
// command gets the right counter. CutNames tells how a name will look once stored, and
// LineSplitter makes lines out of bytes that arrive in pieces.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The first word and the rest of the line, both trimmed.
std::pair<std::string_view, std::string_view> Split(std::string_view s) {
  // Trimming first puts the word at position 0. "start  line cerca" gives "start" and "line
  // cerca"; a single word gives an empty rest. Both parts are views into the caller's text.
  s = Trim(s);
  std::size_t end = 0;
  while (end < s.size() && s[end] != ' ' && s[end] != '\t') ++end;
  return {s.substr(0, end), Trim(s.substr(end))};
}

ScriptStatement Call(std::string name, std::vector<ScriptValue> args) {
  ScriptStatement st;
  st.kind = StatementKind::kCall;
  st.name = std::move(name);
  st.args = std::move(args);
  return st;
}

FieldCommand Error(std::string sentence) {
  FieldCommand c;
  c.kind = FieldCommand::Kind::kError;
  c.error = std::move(sentence);
  return c;
}

FieldCommand Calls(std::vector<ScriptStatement> calls) {
  FieldCommand c;
  c.kind = FieldCommand::Kind::kCalls;
  c.calls = std::move(calls);
  return c;
}

// A name or value goes into a file field and onto the event stream: no control characters.
bool HasControlCharacter(std::string_view s) {
  for (const char c : s) {
    // Through unsigned char, because where char is signed the bytes of an accented UTF-8 letter
    // are negative and would pass for control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

}  // namespace

FieldCommand ParseFieldCommand(std::string_view line, const FeatureState& feature,
                               std::int32_t heightCm) {
  const auto [word, rest] = Split(line);
  // The trimmed line is tested, so a carriage return or tab at either end does no harm, while a
  // tab between two words is refused.
  if (HasControlCharacter(Trim(line))) {
    return Error("a command holds no control characters (tabs, NUL, escapes)");
  }
  if (word.empty() || word.front() == '\'' || word.front() == '#') return {};
  // Only the verb is lowered; names and values keep the case they were typed in.
  const std::string verb = platform::AsciiLower(word);
  if (verb == "help" || verb == "?") {
    FieldCommand c;
    c.kind = FieldCommand::Kind::kHelp;
    return c;
  }
  if (verb == "quit" || verb == "stop" || verb == "exit") {
    if (!rest.empty()) return Error(verb + " takes nothing after it");
    FieldCommand c;
    c.kind = FieldCommand::Kind::kQuit;
    return c;
  }
  if (verb == "start") {
    // A first word that names the shape takes it; a point named "line" is `start point line`.
    std::int32_t action = kFeatureStart;
    std::string shape = "feature";
    std::string_view name = rest;
    const auto [first, after] = Split(rest);
    const std::string kind = platform::AsciiLower(first);
    // "start line cerca" starts a line named cerca, while "start linear" starts a point named
    // linear, as only the whole word counts. Without a shape the name is all of the rest, so
    // "start poste 2" keeps both words.
    if (kind == "point" || kind == "line" || kind == "area") {
      action = kind == "line" ? kFeatureStartLine : kind == "area" ? kFeatureStartArea : action;
      shape = kind;
      name = after;
    }
    if (name.empty()) {
      // Without a shape this reads "start needs the feature's name, e.g. start poste"; with one,
      // "start line needs the line's name, e.g. start line poste".
      return Error("start " + (shape == "feature" ? std::string() : shape + " ") + "needs the " +
                   shape + "'s name, e.g. start " +
                   (shape == "feature" ? std::string() : shape + " ") + "poste");
    }
    if (feature.open) {
      return Error("feature " + std::to_string(feature.counter) + " \"" + feature.name +
                   "\" is still open: type end first");
    }
    // One above the last counter noted. The state itself moves on in NoteFeatureCall, so a command
    // that is refused uses up no number.
    const std::int32_t counter = feature.counter + 1;
    return Calls({Call("GravaFeicao",
                       {ScriptValue::Integer(action), ScriptValue::Integer(counter),
                        ScriptValue::Integer(heightCm), ScriptValue::String(LiteralText(name))})});
  }
  if (verb == "end") {
    if (!rest.empty()) return Error("end takes nothing after it: it ends the open feature");
    if (!feature.open) return Error("no feature is open: start one with start NAME");
    // The end code follows from the action that started the feature: 5 is ended by 6, 9 by 10 and
    // 17 by 18. The counter is that of the open feature.
    return Calls(
        {Call("GravaFeicao", {ScriptValue::Integer(recording::FeatureEndCode(feature.action)),
                              ScriptValue::Integer(feature.counter), ScriptValue::Integer(0),
                              ScriptValue::String("")})});
  }
  if (verb == "attr") {
    // The name is one word and the value is everything after it: "attr material concreto armado"
    // stores "concreto armado" under material.
    const auto [name, value] = Split(rest);
    if (name.empty() || value.empty()) {
      return Error("attr needs a name and a value, e.g. attr material concreto");
    }
    // The counter is tested, not the open flag, so a feature that has ended can still take
    // attributes until the next start. A counter of 0 means none was started.
    if (feature.counter == 0) return Error("no feature yet: start one with start NAME");
    return Calls({Call("GravaAtrib", {ScriptValue::Integer(feature.counter),
                                      ScriptValue::String(LiteralText(name)),
                                      ScriptValue::String(LiteralText(value))})});
  }
  std::vector<ScriptStatement> statements;
  std::string error;
  if (!ParseScript(line, "command", statements, error)) {
    return Error(error + " (type help for the commands)");
  }
  // One line can hold several statements, so each is looked at before any is returned: a single
  // wait refuses the whole line.
  for (const ScriptStatement& st : statements) {
    if (st.kind == StatementKind::kWait || st.kind == StatementKind::kWaitFix) {
      return Error(st.name + " belongs in a session script, not on the command line");
    }
  }
  return Calls(std::move(statements));
}

std::string FieldCommandHelp() {
  // The action codes and the 16 characters are written out here by hand, so a change to the
  // recording constants has to be made in this text too.
  return "commands, one a line:\n"
         "  start NAME          start a point (GravaFeicao 5, n, antenna height, NAME)\n"
         "  start line NAME     start a line (GravaFeicao 9, ...)\n"
         "  start area NAME     start an area (GravaFeicao 17, ...)\n"
         "  end                 end the open feature (GravaFeicao 6, 10 or 18, n)\n"
         "  attr NAME VALUE     an attribute of the open or last feature (GravaAtrib n, ...)\n"
         "  quit                end the session (as Ctrl-C does)\n"
         "  help                this list\n"
         "or any call of a session script, e.g. GravaFeicao 9, 7, 150, \"cerca\"\n"
         "names and values: up to 16 printable Latin-1 characters (the file keeps no more);\n"
         "a start, attr or end needs --record";
}

std::optional<std::string> FieldTextProblem(std::string_view what, std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++characters) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The top bits of the first byte give the length of the UTF-8 sequence. A stray continuation
    // byte matches none of them and gets 0, which is refused below.
    const std::size_t length = b < 0x80             ? 1
                               : (b & 0xE0) == 0xC0 ? 2
                               : (b & 0xF0) == 0xE0 ? 3
                               : (b & 0xF8) == 0xF0 ? 4
                                                    : 0;
    bool valid = length != 0 && i + length <= text.size();
    // The shift leaves just the value bits of the first byte: a mask of 0x1F for two bytes, 0x0F
    // for three, 0x07 for four. For C3 A9 that is 3, then 3 x 64 + 0x29 = 0xE9.
    std::uint32_t cp = length == 1 ? b : b & (0x7Fu >> length);
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      valid = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    if (!valid) return std::string(what) + " is not UTF-8 text";
    // The gap from 0x7F to 0x9F holds DEL and the second set of control codes, which are part of
    // Latin-1 but not printable.
    const bool printable = (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF);
    if (!printable) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
      return std::string(what) + " \"" + std::string(text) + "\" holds " +
             (cp < 0x20 || cp == 0x7F ? std::string("a control character")
                                      : "\"" + std::string(text.substr(i, length)) + "\"") +
             " (" + code +
             "), which the file cannot keep: it keeps printable Latin-1 characters only";
    }
    i += length;
  }
  // Characters are counted, not bytes: "ação" is 4 although it takes 6 bytes. As this comes after
  // the loop, a character that cannot be kept is reported before the length.
  if (characters > recording::kNameFieldLength) {
    return std::string(what) + " \"" + std::string(text) + "\" is " + std::to_string(characters) +
           " characters long: the file keeps " + std::to_string(recording::kNameFieldLength);
  }
  return std::nullopt;
}

std::optional<std::string> TypedCallProblem(const ControlCall& call, const FeatureState& feature,
                                            bool recording) {
  if (call.kind != CallKind::kGravaFeicao && call.kind != CallKind::kGravaAtrib) {
    return std::nullopt;
  }
  // Asked before anything about the feature, since without a recording no feature call would be
  // kept.
  if (!recording) return "not recording: start the host with --record FILE (nothing would be kept)";
  if (call.kind == CallKind::kGravaFeicao) {
    if (call.FeatureStart()) {
      if (feature.open) {
        return "feature " + std::to_string(feature.counter) + " \"" + feature.name +
               "\" is still open: type end first";
      }
      if (call.name.empty()) return std::string("the feature's name is empty");
      return FieldTextProblem("the feature's name", call.name);
    }
    if (call.FeatureEnd()) {
      if (!feature.open) return "no feature is open: start one with start NAME";
      // Each end belongs to its start and its counter: any other would leave the open feature
      // unended for every reader of the file.
      const std::int32_t want = recording::FeatureEndCode(feature.action);
      // A counter left out is accepted, a different one is not. With feature 7 started by 9, only
      // action 10 passes, with counter 7 or none.
      if (*call.action != want || (call.counter && *call.counter != feature.counter)) {
        return "the open feature is " + std::to_string(feature.counter) + " \"" + feature.name +
               "\", started with " + std::to_string(feature.action) + ": its end is GravaFeicao " +
               std::to_string(want) + ", " + std::to_string(feature.counter) + " (type end)";
      }
    }
    return std::nullopt;
  }
  if (call.name.empty()) return std::string("the attribute's name is empty");
  if (auto problem = FieldTextProblem("the attribute's name", call.name)) return problem;
  // Unlike the name, the value may be empty: with no characters to object to, the check finds no
  // problem.
  return FieldTextProblem("the attribute's value", call.value);
}

void NoteFeatureCall(const ControlCall& call, FeatureState& feature) {
  if (!call.counter) return;
  if (call.FeatureStart()) {
    feature.open = true;
    feature.action = *call.action;
    feature.counter = *call.counter;
    feature.name = call.name;
  } else if (call.FeatureEnd()) {
    // The counter, action and name stay as they were, because attr still refers to the last
    // feature and the next start counts on from it.
    feature.open = false;
  }
}

void NoteFeatureCall(const ScriptStatement& call, FeatureState& feature) {
  NoteFeatureCall(ReadControlCall(call), feature);
}

std::vector<std::string> CutNames(const ScriptStatement& call) {
  std::vector<std::size_t> fields;
  const CallKind kind = CallKindOf(call.name);
  if (kind == CallKind::kGravaFeicao && call.args.size() == 4) {
    // Only a start is looked at, and its name is the fourth argument. GravaAtrib has two texts to
    // check, the name and the value.
    if (call.args[0].kind == ScriptValue::Kind::kInteger &&
        recording::IsFeatureStart(call.args[0].integer)) {
      fields = {3};
    }
  } else if (kind == CallKind::kGravaAtrib && call.args.size() == 3) {
    fields = {1, 2};
  }
  std::vector<std::string> out;
  for (const std::size_t i : fields) {
    if (call.args[i].kind != ScriptValue::Kind::kString) continue;
    const std::u16string wide = platform::Utf8ToUtf16(call.args[i].text);
    bool beyondLatin1 = false;
    // Code units above 0xFF do not fit the one byte per character that the file keeps.
    for (const char16_t c : wide) beyondLatin1 = beyondLatin1 || c > 0xFF;
    if (wide.size() <= recording::kNameFieldLength && !beyondLatin1) continue;
    // What NarrowName keeps: the low byte of each of the first 16 code units, read as Latin-1.
    std::u16string kept;
    for (std::size_t k = 0; k < wide.size() && k < recording::kNameFieldLength; ++k) {
      // Keeping the low byte can turn one letter into another: U+0141 becomes 0x41, so "Łódź" is
      // shown as "Aódz".
      kept.push_back(static_cast<char16_t>(wide[k] & 0xFF));
    }
    std::string sentence =
        "\"" + call.args[i].text + "\" is stored as \"" + platform::Utf16ToUtf8(kept) + "\"";
    // When a text is both too long and beyond Latin-1, only the length is given as the reason.
    if (wide.size() > recording::kNameFieldLength) {
      sentence += " (the file keeps 16 characters)";
    } else {
      sentence += " (the file keeps Latin-1 characters only)";
    }
    out.push_back(std::move(sentence));
  }
  return out;
}

// partial_ and dropping_ live on between calls, so a line may be split anywhere across reads.
// Bytes beyond maxLine_ are dropped up to the next line feed, and the line is then handed over
// with its first maxLine_ bytes.
void LineSplitter::Feed(std::string_view bytes, std::vector<std::string>& lines) {
  for (const char c : bytes) {
    if (c == '\n') {
      if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
      lines.push_back(std::move(partial_));
      // A string that was moved from has no guaranteed content, so it is cleared before the next
      // line is collected.
      partial_.clear();
      dropping_ = false;
    } else if (!dropping_) {
      if (partial_.size() < maxLine_) {
        partial_.push_back(c);
      } else {
        dropping_ = true;
      }
    }
  }
}

void LineSplitter::Finish(std::vector<std::string>& lines) {
  // Hands over a last line that had no line feed. An empty remainder gives no line, whereas Feed
  // does pass on empty lines that end in a line feed.
  if (!partial_.empty()) lines.push_back(std::move(partial_));
  partial_.clear();
  dropping_ = false;
}

}  // namespace kvora::host
