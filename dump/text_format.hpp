// printf's own text for the few conversions the listing uses, made with std::to_chars: glibc's
// %f goes through multiple-precision arithmetic for every number, and that was most of the
// listing's processor time. The arguments are typed, so a format cannot read past them.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kvora::dump {

/// One argument: an integer, a double or a string.
class FormatArg {
 public:
  enum class Kind { kSigned, kUnsigned, kDouble, kText };
  template <std::signed_integral T>
  FormatArg(T v) : kind_(Kind::kSigned), signed_(v) {}  // NOLINT: implicit on purpose
  template <std::unsigned_integral T>
  FormatArg(T v) : kind_(Kind::kUnsigned), unsigned_(v) {}           // NOLINT
  FormatArg(double v) : kind_(Kind::kDouble), double_(v) {}          // NOLINT
  FormatArg(const char* v) : kind_(Kind::kText), text_(v) {}         // NOLINT
  FormatArg(std::string_view v) : kind_(Kind::kText), text_(v) {}    // NOLINT
  FormatArg(const std::string& v) : kind_(Kind::kText), text_(v) {}  // NOLINT

  Kind kind() const noexcept { return kind_; }
  std::int64_t AsSigned() const noexcept;
  std::uint64_t AsUnsigned() const noexcept;
  double AsDouble() const noexcept;
  std::string_view AsText() const noexcept { return kind_ == Kind::kText ? text_ : ""; }

 private:
  Kind kind_;
  union {
    std::int64_t signed_;
    std::uint64_t unsigned_;
    double double_;
  };
  std::string_view text_;
};

/// Appends `format` to `out` with its conversions filled from `args` in turn, as printf would:
/// %d %i %u %x %X %f %s and %%, with the flags '-' and '0', a width, a precision for %f, and
/// the length letters z, l, h (read and ignored: the arguments carry their types).
/// A conversion outside the subset, or one past the last argument, is copied as it stands.
void AppendFormatted(std::string& out, std::string_view format, std::span<const FormatArg> args);

template <class... A>
void AppendF(std::string& out, std::string_view format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
  AppendFormatted(out, format, std::span<const FormatArg>(list, sizeof...(A)));
}

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  std::string out;
  AppendF(out, format, args...);
  return out;
}

}  // namespace kvora::dump
