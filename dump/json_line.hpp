// One JSON value written straight into a reused buffer, with no tree: byte for byte what
// nlohmann-json's dump() gives for the same values, so listings made either way are the same.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace kvora::dump {

/// Names and values in order, the commas put in where JSON needs them. What dump() writes:
/// - integers in decimal;
/// - doubles (floats widened first) with the digits of its Grisu2 conversion, which are not
///   always the shortest that read back; "1.0" for an integral value, an exponent from 1e15
///   and below 1e-4 ("1e+15", "1e-05"), "-0.0", and null for NaN and the infinities;
/// - strings quoted, '"', '\\' and control characters escaped (\b \t \n \f \r, else \u00xx),
///   other bytes as they are, except that what is not well-formed UTF-8 becomes U+FFFD, one
///   for each maximal ill-formed part (dump() would throw; asked to replace, it does this).
class JsonLine {
 public:
  /// Empties the line and keeps its room, for the next one.
  void Clear() noexcept {
    used_ = 0;
    comma_ = false;
  }
  std::string_view Text() const noexcept { return {buffer_.get(), used_}; }

  /// A name that needs no escaping (the listing's names are literals).
  void Key(std::string_view name) {
    char* p = Room(name.size() + 4);
    if (comma_) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = '"';
    *p++ = ':';
    Done(p, false);
  }

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }

  void Value(bool v) { Raw(v ? std::string_view("true") : std::string_view("false")); }
  void Value(std::nullptr_t) { Raw("null"); }
  void Value(std::string_view v);
  void Value(const char* v) { Value(std::string_view(v)); }
  template <std::integral T>
  requires(!std::same_as<T, bool>) void Value(T v) {
    char* p = Room(kNumberRoom);
    if (comma_) *p++ = ',';
    Done(std::to_chars(p, p + kNumberRoom - 1, v).ptr, true);
  }
  // A float is widened first, as nlohmann-json stores it.
  template <std::floating_point T>
  void Value(T v) {
    Double(static_cast<double>(v));
  }
  /// Bytes as upper-case hexadecimal digits, in a string.
  void Hex(std::span<const std::uint8_t> bytes);

  template <typename T>
  void Field(std::string_view name, const T& v) {
    Key(name);
    Value(v);
  }

 private:
  /// The most a number takes, its comma included.
  static constexpr std::size_t kNumberRoom = 40;

  /// Room for `n` more characters at the end of the line.
  char* Room(std::size_t n) {
    if (capacity_ - used_ < n) Grow(n);
    return buffer_.get() + used_;
  }
  void Grow(std::size_t n);
  /// The line now ends at `end`; whether the next value needs a comma.
  void Done(char* end, bool comma) noexcept {
    used_ = static_cast<std::size_t>(end - buffer_.get());
    comma_ = comma;
  }
  void Raw(std::string_view v) {
    char* p = Room(v.size() + 1);
    if (comma_) *p++ = ',';
    std::memcpy(p, v.data(), v.size());
    Done(p + v.size(), true);
  }
  void Open(char bracket) {
    char* p = Room(2);
    if (comma_) *p++ = ',';
    *p++ = bracket;
    Done(p, false);
  }
  void Close(char bracket) {
    char* p = Room(1);
    *p++ = bracket;
    Done(p, true);
  }
  void Double(double v);

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  bool comma_ = false;  ///< a value was written since the last opening: the next needs a comma
};

}  // namespace kvora::dump
