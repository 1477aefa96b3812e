// The datum table, compiled in, matched by forgiving names.
#include "geodesy/datums.hpp"

#include <cmath>
#include <limits>

#include "geodesy/datums_data.hpp"

namespace kvora::geodesy {
namespace {

// Lower-case ASCII letters and digits only; the accented letters of Portuguese names fold to
// their base letter so that "Córrego" matches "corrego".
std::string NameKey(std::string_view name) {
  std::string key;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == 0xC3 && i + 1 < name.size()) {
      // U+00C0..U+00FF in UTF-8: C3 80..C3 BF.
      const unsigned low = static_cast<unsigned char>(name[++i]) | 0x20u;  // fold capitals
      static constexpr std::string_view kBase = "aaaaaaaceeeeiiiidnooooo/ouuuuyty";
      if (low >= 0xA0 && low <= 0xBF) {
        const char base = kBase[low - 0xA0];
        if (base != '/') key.push_back(base);
      }
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      key.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      key.push_back(static_cast<char>(c - 'A' + 'a'));
    }
  }
  return key;
}

bool FitsInt32(double v) {
  return std::isfinite(v) && v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}

std::int32_t Round32(double v) { return static_cast<std::int32_t>(std::llround(v)); }

bool ParseInt32(std::string_view text, std::int32_t& out) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return false;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return false;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  out = static_cast<std::int32_t>(value);
  return true;
}

}  // namespace

const std::vector<NamedDatum>& BuiltInDatums() {
  static const std::vector<NamedDatum> table = [] {
    std::vector<NamedDatum> t;
    for (const generated::DatumEntry& e : generated::kDatums) {
      NamedDatum d;
      d.name = e.name;
      for (const std::string_view alias : e.aliases) {
        if (!alias.empty()) d.aliases.emplace_back(alias);
      }
      d.ellipsoid = e.ellipsoid;
      d.semiMajorAxisM = e.a;
      d.inverseFlattening = e.inverseFlattening;
      d.shiftM = e.shift;
      t.push_back(std::move(d));
    }
    return t;
  }();
  return table;
}

bool FitsDatumArguments(const NamedDatum& d) noexcept {
  return FitsInt32(d.shiftM[0] * 100) && FitsInt32(d.shiftM[1] * 100) &&
         FitsInt32(d.shiftM[2] * 100) && FitsInt32(d.semiMajorAxisM) &&
         FitsInt32(d.inverseFlattening * 1e6) && d.semiMajorAxisM > 0 && d.inverseFlattening >= 0;
}

const NamedDatum* FindDatum(const std::vector<NamedDatum>& table, std::string_view name) {
  const std::string key = NameKey(name);
  if (key.empty()) return nullptr;
  for (const NamedDatum& d : table) {
    if (NameKey(d.name) == key) return &d;
    for (const std::string& alias : d.aliases) {
      if (NameKey(alias) == key) return &d;
    }
  }
  return nullptr;
}

const NamedDatum* FindDatum(const std::vector<NamedDatum>& table, const DatumArguments& arguments) {
  for (const NamedDatum& d : table) {
    if (ToDatumArguments(d) == arguments) return &d;
  }
  return nullptr;
}

DatumArguments ToDatumArguments(const NamedDatum& d) {
  return DatumArguments{Round32(d.shiftM[0] * 100), Round32(d.shiftM[1] * 100),
                        Round32(d.shiftM[2] * 100), Round32(d.semiMajorAxisM),
                        Round32(d.inverseFlattening * 1e6)};
}

bool ParseDatumOption(std::string_view text, const std::vector<NamedDatum>& table,
                      DatumArguments& out, std::string& error) {
  if (text.find(',') != std::string_view::npos) {
    std::int32_t v[5];
    std::size_t n = 0;
    std::string_view rest = text;
    bool ok = true;
    while (ok) {
      const std::size_t comma = rest.find(',');
      const std::string_view field = rest.substr(0, comma);
      ok = n < 5 && ParseInt32(field, v[n]);
      if (ok) ++n;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (ok && n == 5) {
      out = DatumArguments{v[0], v[1], v[2], v[3], v[4]};
      return true;
    }
    error =
        "--datum wants five integers Dx,Dy,Dz,a,f (centimetres, centimetres, centimetres, "
        "metres, inverse flattening x 1000000), e.g. 20600,-17200,600,6378388,297000000";
    return false;
  }
  if (const NamedDatum* d = FindDatum(table, text)) {
    out = ToDatumArguments(*d);
    return true;
  }
  error = "unknown datum \"" + std::string(text) + "\"; known:";
  for (std::size_t i = 0; i < table.size(); ++i) {
    error += (i == 0 ? " " : ", ") + table[i].name;
  }
  error += " (or five integers Dx,Dy,Dz,a,f)";
  return false;
}

}  // namespace kvora::geodesy
