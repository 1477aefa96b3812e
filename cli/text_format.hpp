// printf's own text for the few conversions our texts use, made with std::to_chars: glibc's
// %f goes through multiple-precision arithmetic for every number, and that was most of a
// listing's processor time. The arguments are typed, so a format cannot read past them.
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kvora::cli {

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

// Definitions.
inline std::int64_t FormatArg::AsSigned() const noexcept {
  switch (kind_) {
    case Kind::kSigned:
      return signed_;
    case Kind::kUnsigned:
      return static_cast<std::int64_t>(unsigned_);
    case Kind::kDouble:  // a double for an integer conversion is the caller's mistake
    case Kind::kText:
      break;
  }
  return 0;
}

inline std::uint64_t FormatArg::AsUnsigned() const noexcept {
  switch (kind_) {
    case Kind::kSigned:
      return static_cast<std::uint64_t>(signed_);
    case Kind::kUnsigned:
      return unsigned_;
    case Kind::kDouble:
    case Kind::kText:
      break;
  }
  return 0;
}

inline double FormatArg::AsDouble() const noexcept {
  switch (kind_) {
    case Kind::kSigned:
      return static_cast<double>(signed_);
    case Kind::kUnsigned:
      return static_cast<double>(unsigned_);
    case Kind::kDouble:
      return double_;
    case Kind::kText:
      break;
  }
  return 0;
}

namespace text_format_detail {

struct Conversion {
  bool left = false, zero = false;
  std::size_t width = 0;
  int precision = -1;
};

// `body` padded to the width; zeros go after the sign, and never into inf or nan.
inline void Pad(std::string& out, const Conversion& conv, std::string_view body, bool numeric) {
  const std::size_t fill = conv.width > body.size() ? conv.width - body.size() : 0;
  if (conv.left) {
    out += body;
    out.append(fill, ' ');
  } else if (conv.zero && numeric) {
    std::size_t sign = !body.empty() && (body[0] == '-' || body[0] == '+') ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

}  // namespace text_format_detail

inline void AppendFormatted(std::string& out, std::string_view format,
                            std::span<const FormatArg> args) {
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out += format.substr(i);
      return;
    }
    out += format.substr(i, percent - i);
    std::size_t p = percent + 1;
    if (p < format.size() && format[p] == '%') {
      out += '%';
      i = p + 1;
      continue;
    }
    text_format_detail::Conversion conv;
    for (; p < format.size() && (format[p] == '-' || format[p] == '0'); ++p) {
      (format[p] == '-' ? conv.left : conv.zero) = true;
    }
    for (; p < format.size() && format[p] >= '0' && format[p] <= '9'; ++p) {
      conv.width = conv.width * 10 + static_cast<std::size_t>(format[p] - '0');
    }
    if (p < format.size() && format[p] == '.') {
      conv.precision = 0;
      for (++p; p < format.size() && format[p] >= '0' && format[p] <= '9'; ++p) {
        conv.precision = conv.precision * 10 + (format[p] - '0');
      }
    }
    while (p < format.size() && (format[p] == 'z' || format[p] == 'l' || format[p] == 'h')) ++p;
    const char conversion = p < format.size() ? format[p] : '\0';
    const bool known = conversion == 'd' || conversion == 'i' || conversion == 'u' ||
                       conversion == 'x' || conversion == 'X' || conversion == 'f' ||
                       conversion == 's';
    // Integers take no precision here; such a conversion is shown, not guessed at.
    const bool integer = conversion != 'f' && conversion != 's';
    if (!known || next >= args.size() || (integer && conv.precision >= 0)) {
      const std::size_t end = p < format.size() ? p + 1 : p;
      out += format.substr(percent, end - percent);
      i = end;
      continue;
    }
    const FormatArg& arg = args[next++];
    char buf[400];  // room for any double in %f with the precision a listing asks
    std::to_chars_result r{buf, std::errc{}};
    switch (conversion) {
      case 'd':
      case 'i':
        r = std::to_chars(buf, buf + sizeof buf, arg.AsSigned());
        break;
      case 'u':
        r = std::to_chars(buf, buf + sizeof buf, arg.AsUnsigned());
        break;
      case 'x':
      case 'X': {
        r = std::to_chars(buf, buf + sizeof buf, arg.AsUnsigned(), 16);
        if (conversion == 'X') {
          for (char* c = buf; c != r.ptr; ++c) {
            if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
          }
        }
        break;
      }
      case 'f': {
        const double v = arg.AsDouble();
        const int precision = conv.precision < 0 ? 6 : conv.precision;
        if (std::isnan(v)) {
          text_format_detail::Pad(out, conv, std::signbit(v) ? "-nan" : "nan", false);
        } else if (std::isinf(v)) {
          text_format_detail::Pad(out, conv, v < 0 ? "-inf" : "inf", false);
        } else {
          r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
          if (r.ec != std::errc{}) {
            // Wider than the room: printf's text would be too; shortest form instead.
            r = std::to_chars(buf, buf + sizeof buf, v);
          }
          text_format_detail::Pad(
              out, conv, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), true);
        }
        i = p + 1;
        continue;
      }
      case 's':
        text_format_detail::Pad(out, conv, arg.AsText(), false);
        i = p + 1;
        continue;
    }
    text_format_detail::Pad(out, conv, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)),
                            true);
    i = p + 1;
  }
}

}  // namespace kvora::cli
