// One JSON value written straight into a reused string, with no tree: byte for byte what
// nlohmann-json's dump() gives for the same values, so listings made either way are the same.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kvora::dump {

/// A string as dump() writes it: quoted; '"', '\\' and control characters escaped (\b \t \n
/// \f \r, else \u00xx); other bytes as they are, except that what is not well-formed UTF-8 is
/// replaced with U+FFFD, one for each maximal ill-formed part (dump() would throw instead).
void AppendJsonString(std::string& out, std::string_view text);

/// A double as dump() writes it: the digits of its Grisu2 conversion (not always the shortest
/// that reads back), "1.0" for an integral value, an exponent beyond 15 digits or below 1e-4,
/// "-0.0", and null for NaN and the infinities.
void AppendJsonDouble(std::string& out, double value);

/// Names and values in order, the commas put in where JSON needs them.
class JsonLine {
 public:
  /// Empties the text and keeps its room, for the next line.
  void Clear() noexcept {
    text_.clear();
    comma_ = false;
  }
  const std::string& Text() const noexcept { return text_; }

  void Key(std::string_view name) {
    Separate();
    AppendJsonString(text_, name);
    text_.push_back(':');
    comma_ = false;
  }

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }

  void Value(bool v) { Raw(v ? std::string_view("true") : std::string_view("false")); }
  void Value(std::nullptr_t) { Raw("null"); }
  void Value(std::string_view v) {
    Separate();
    AppendJsonString(text_, v);
    comma_ = true;
  }
  void Value(const char* v) { Value(std::string_view(v)); }
  template <std::integral T>
  requires(!std::same_as<T, bool>) void Value(T v) {
    Separate();
    char buf[24];
    text_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    comma_ = true;
  }
  // A float is widened first, as nlohmann-json stores it.
  template <std::floating_point T>
  void Value(T v) {
    Separate();
    AppendJsonDouble(text_, static_cast<double>(v));
    comma_ = true;
  }
  /// Bytes as upper-case hexadecimal digits, in a string.
  void Hex(std::span<const std::uint8_t> bytes);

  template <typename T>
  void Field(std::string_view name, const T& v) {
    Key(name);
    Value(v);
  }

 private:
  void Separate() {
    if (comma_) text_.push_back(',');
  }
  void Raw(std::string_view v) {
    Separate();
    text_.append(v);
    comma_ = true;
  }
  void Open(char bracket) {
    Separate();
    text_.push_back(bracket);
    comma_ = false;
  }
  void Close(char bracket) {
    text_.push_back(bracket);
    comma_ = true;
  }

  std::string text_;
  bool comma_ = false;  ///< a value was written since the last opening: the next needs a comma
};

}  // namespace kvora::dump
