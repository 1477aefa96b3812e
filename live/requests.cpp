// Address, token and command-body checks.
#include "live/requests.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <span>

#include "platform/kernel/ascii.hpp"

namespace kvora::live {

// Checks and converts text that comes from outside, with functions that share no state and report
// by their return value. ParseListen and ParseCommand also explain a refusal in `error` and write
// their other outputs only once every check has passed. IsLoopbackHost strips a Host header down
// to a bare name and leaves the decision to IsLoopback. What BearerToken cuts out has the form
// TokenMatches takes as `given`, an empty result included, which matches no token. ParseCommand
// sends each text field through Latin1Text, so its length is counted in file bytes, then turns it
// back into UTF-8.
bool ParseListen(std::string_view text, std::string& address, int& port, std::string& error,
                 std::string_view option) {
  const std::string o(option);
  std::string_view host = "127.0.0.1", digits = text;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = o + ": expected [ADDRESS]:PORT, got \"" + std::string(text) + "\"";
      return false;
    }
    // For "[::1]:8080" `close` is 4, so the host is "::1" and the digits start at 6.
    host = text.substr(1, close - 1);
    digits = text.substr(close + 2);
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    digits = text.substr(colon + 1);
    // The split is at the last colon, so a bare "::1:8080" leaves "::1" as host; a colon still in
    // it means the brackets were left out.
    if (host.find(':') != std::string_view::npos) {
      error = o + ": write an IPv6 address in brackets, as [::1]:8080";
      return false;
    }
  }
  int value = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character it cannot use, so "80x" is caught by `end` and
  // "99999999999" by `ec`. It does accept a minus sign, which is why the range check needs its
  // lower bound.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < 0 ||
      value > 65535) {
    error = o + ": the port must be a number from 0 to 65535, got \"" + std::string(digits) + "\"";
    return false;
  }
  if (host.empty()) {
    error = o + ": the address before the colon is empty";
    return false;
  }
  in_addr v4{};
  in6_addr v6{};
  // inet_pton needs a terminated string, which a view does not promise. It reads numeric addresses
  // only, so "localhost" is let through by name and no other name is looked up.
  const std::string h(host);
  if (h != "localhost" && ::inet_pton(AF_INET, h.c_str(), &v4) != 1 &&
      ::inet_pton(AF_INET6, h.c_str(), &v6) != 1) {
    error = o + ": \"" + h + "\" is not an IP address";
    return false;
  }
  address = h;
  port = value;
  return true;
}

bool IsLoopback(std::string_view address) {
  if (address == "localhost") return true;
  const std::string a(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    return std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(loopback.s6_addr));
  }
  return false;
}

// The port is cut off without being checked. An IPv6 address without brackets is not recognised:
// "::1" is cut at its last colon to ":" and refused.
bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    // Only a port may follow the bracket; "[::1]x" is refused.
    if (!rest.empty() && !rest.starts_with(':')) return false;
    name = name.substr(1, close - 1);
  } else if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  std::string lower = platform::AsciiLower(name);
  if (lower.ends_with('.')) lower.pop_back();  // "localhost." names it too
  return IsLoopback(lower);
}

// Four 32-bit draws, each padded to eight digits so that leading zeros keep the length at 32.
// random_device throws when its source fails, and the empty string returned then can never match
// in TokenMatches.
std::string MakeToken() {
  try {
    std::random_device random;  // the kernel's source on Linux
    std::string out;
    for (int i = 0; i < 4; ++i) {
      char buf[9];
      std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(random()));
      out += buf;
    }
    return out;
  } catch (...) {
    return {};
  }
}

bool TokenMatches(std::string_view given, std::string_view token) {
  if (token.empty()) return false;
  // A difference in length is noted here and not returned at once, so the loop still runs over the
  // whole token. It also settles the case of a `given` that merely starts with the token, whose
  // extra characters the loop does not look at.
  unsigned diff = given.size() == token.size() ? 0u : 1u;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char g = i < given.size() ? given[i] : '\0';
    diff |= static_cast<unsigned char>(g ^ token[i]);
  }
  return diff == 0;
}

// The scheme is compared without regard to case, so "bearer abc" gives "abc". The result is a view
// into the argument and lives no longer than it does; spaces around the token are kept.
std::string_view BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() <= kScheme.size()) return {};
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = authorization[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    char k = kScheme[i];
    if (k >= 'A' && k <= 'Z') k = static_cast<char>(k - 'A' + 'a');
    if (c != k) return {};
  }
  return authorization.substr(kScheme.size());
}

// Decodes one- and two-byte sequences only, which is enough for Latin-1: C3 A9 gives (3 << 6) |
// 0x29 = 0xE9. On false, `latin1` may hold the characters taken before the refusal.
bool Latin1Text(std::string_view utf8, std::size_t maxChars, std::string& latin1) {
  latin1.clear();
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    unsigned cp = 0;
    if (b < 0x80) {
      cp = b;
      i += 1;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < utf8.size() &&
               (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
      cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      if (cp < 0x80) return false;  // overlong
      i += 2;
    } else {
      return false;  // beyond Latin-1, or not UTF-8
    }
    // Leaves out the control characters, 0x7F to 0x9F among them, and the two-byte characters
    // above 0xFF. The length is tested before adding, so exactly `maxChars` characters pass.
    const bool printable = (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF);
    if (!printable || latin1.size() >= maxChars) return false;
    latin1.push_back(static_cast<char>(cp));
  }
  return true;
}

namespace {

// The reverse of Latin1Text: 0xE9 becomes C3 A9. Two bytes are enough for any Latin-1 character.
std::string Utf8FromLatin1(const std::string& latin1) {
  std::string out;
  for (const char c : latin1) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// True also when an optional field is absent, and `out` then keeps its value. A field that is
// present must be valid whether or not it is required.
bool TextField(const nlohmann::json& j, const char* field, bool required, bool mayBeEmpty,
               std::string& out, std::string& error) {
  const auto it = j.find(field);
  if (it == j.end()) {
    if (required) error = std::string("\"") + field + "\" is missing";
    return !required;
  }
  if (!it->is_string()) {
    error = std::string("\"") + field + "\" must be a string";
    return false;
  }
  std::string latin1;
  if (!Latin1Text(it->get_ref<const std::string&>(), kMaxNameChars, latin1)) {
    error = std::string("\"") + field +
            "\" must be at most 16 printable Latin-1 characters (the file's field is 16 bytes)";
    return false;
  }
  if (latin1.empty() && !mayBeEmpty) {
    error = std::string("\"") + field + "\" is empty";
    return false;
  }
  out = Utf8FromLatin1(latin1);
  return true;
}

}  // namespace

bool ParseCommand(Command::Kind kind, std::string_view body, Command& out, std::string& error) {
  if (body.size() > kMaxBodyBytes) {
    error = "the body is too large";
    return false;
  }
  // An empty body counts as {}, so a command without fields needs none. The last two arguments
  // make a syntax error a discarded value instead of an exception, and let comments in the JSON
  // pass.
  nlohmann::json j = body.empty()
                         ? nlohmann::json::object()
                         : nlohmann::json::parse(body.begin(), body.end(), nullptr, false, true);
  if (j.is_discarded() || !j.is_object()) {
    error = "the body must be a JSON object";
    return false;
  }
  Command c;
  c.kind = kind;
  static constexpr std::string_view kStartFields[] = {"name", "height"};
  static constexpr std::string_view kAttributeFields[] = {"name", "value"};
  // Stays empty for the other kinds, so any field sent with them is refused as unknown.
  std::span<const std::string_view> allowed;
  if (kind == Command::Kind::kStartFeature) allowed = kStartFields;
  if (kind == Command::Kind::kAttribute) allowed = kAttributeFields;
  for (const auto& [key, value] : j.items()) {
    bool known = false;
    for (const std::string_view a : allowed) known = known || key == a;
    if (!known) {
      error = "unknown field \"" + key + "\"";
      return false;
    }
  }
  if (kind == Command::Kind::kStartFeature) {
    if (!TextField(j, "name", true, false, c.name, error)) return false;
    if (const auto h = j.find("height"); h != j.end()) {
      // A number written with a fraction, even 12.0, is not an integer here. The range is tested
      // on 64 bits, before the narrowing to int below.
      if (!h->is_number_integer() || h->get<std::int64_t>() < 0 || h->get<std::int64_t>() > 65535) {
        error = "\"height\" must be a whole number of centimetres from 0 to 65535";
        return false;
      }
      c.heightCm = h->get<int>();
    }
  } else if (kind == Command::Kind::kAttribute) {
    if (!TextField(j, "name", true, false, c.name, error)) return false;
    if (!TextField(j, "value", true, true, c.value, error)) return false;
  }
  out = std::move(c);
  return true;
}

}  // namespace kvora::live
