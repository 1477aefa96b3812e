#include "dump/text_format.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>

namespace kvora::dump {

std::int64_t FormatArg::AsSigned() const noexcept {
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

std::uint64_t FormatArg::AsUnsigned() const noexcept {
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

double FormatArg::AsDouble() const noexcept {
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

namespace {

struct Spec {
  bool left = false, zero = false;
  std::size_t width = 0;
  int precision = -1;
};

// `body` padded to the width; zeros go after the sign, and never into inf or nan.
void Pad(std::string& out, const Spec& spec, std::string_view body, bool numeric) {
  const std::size_t fill = spec.width > body.size() ? spec.width - body.size() : 0;
  if (spec.left) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    std::size_t sign = !body.empty() && (body[0] == '-' || body[0] == '+') ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

}  // namespace

void AppendFormatted(std::string& out, std::string_view format, std::span<const FormatArg> args) {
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
    Spec spec;
    for (; p < format.size() && (format[p] == '-' || format[p] == '0'); ++p) {
      (format[p] == '-' ? spec.left : spec.zero) = true;
    }
    for (; p < format.size() && format[p] >= '0' && format[p] <= '9'; ++p) {
      spec.width = spec.width * 10 + static_cast<std::size_t>(format[p] - '0');
    }
    if (p < format.size() && format[p] == '.') {
      spec.precision = 0;
      for (++p; p < format.size() && format[p] >= '0' && format[p] <= '9'; ++p) {
        spec.precision = spec.precision * 10 + (format[p] - '0');
      }
    }
    while (p < format.size() && (format[p] == 'z' || format[p] == 'l' || format[p] == 'h')) ++p;
    const char conversion = p < format.size() ? format[p] : '\0';
    const bool known = conversion == 'd' || conversion == 'i' || conversion == 'u' ||
                       conversion == 'x' || conversion == 'X' || conversion == 'f' ||
                       conversion == 's';
    // Integers take no precision here; such a conversion is shown, not guessed at.
    const bool integer = conversion != 'f' && conversion != 's';
    if (!known || next >= args.size() || (integer && spec.precision >= 0)) {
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
        const int precision = spec.precision < 0 ? 6 : spec.precision;
        if (std::isnan(v)) {
          Pad(out, spec, std::signbit(v) ? "-nan" : "nan", false);
        } else if (std::isinf(v)) {
          Pad(out, spec, v < 0 ? "-inf" : "inf", false);
        } else {
          r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
          if (r.ec != std::errc{}) {
            // Wider than the room: printf's text would be too; shortest form instead.
            r = std::to_chars(buf, buf + sizeof buf, v);
          }
          Pad(out, spec, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), true);
        }
        i = p + 1;
        continue;
      }
      case 's':
        Pad(out, spec, arg.AsText(), false);
        i = p + 1;
        continue;
    }
    Pad(out, spec, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), true);
    i = p + 1;
  }
}

}  // namespace kvora::dump
