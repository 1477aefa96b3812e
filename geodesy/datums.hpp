// Named geodetic datums for a --datum NAME option, and the five integers of the control's Datum
// method (translation in centimetres, semi-major axis in metres, inverse flattening x 1000000).
// The table is data (datums.json beside these sources), compiled in.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvora::geodesy {

struct NamedDatum {
  std::string name;
  std::vector<std::string> aliases;
  std::string ellipsoid;
  double semiMajorAxisM = 0.0;
  double inverseFlattening = 0.0;
  /// From WGS 84 to the datum: a point on the datum is its WGS 84 point plus this, metres.
  std::array<double, 3> shiftM{};
};

/// The arguments of Datum(Dx, Dy, Dz, a, f).
struct DatumArguments {
  std::int32_t dx = 0, dy = 0, dz = 0;  ///< centimetres
  std::int32_t a = 0;                   ///< metres
  std::int32_t f = 0;                   ///< inverse flattening x 1000000

  friend bool operator==(const DatumArguments&, const DatumArguments&) = default;
};

/// The compiled-in table.
const std::vector<NamedDatum>& BuiltInDatums();

/// True when the datum's values fit the Datum method's 32-bit integers (centimetres, whole
/// metres, 1/f x 10^6) and its ellipsoid is one.
bool FitsDatumArguments(const NamedDatum& datum) noexcept;

/// The datum whose name or alias matches, ignoring case, spaces, hyphens, underscores and the
/// accents of Portuguese letters; null when none does.
const NamedDatum* FindDatum(const std::vector<NamedDatum>& table, std::string_view name);

/// The datum of the table whose integers for the control are `arguments`; null when none.
const NamedDatum* FindDatum(const std::vector<NamedDatum>& table, const DatumArguments& arguments);

/// Rounds a named datum to the integers the control takes.
DatumArguments ToDatumArguments(const NamedDatum& datum);

/// --datum's value: five integers "Dx,Dy,Dz,a,f" or a name of the table. False with a sentence
/// in `error` that lists the names when it is neither.
bool ParseDatumOption(std::string_view text, const std::vector<NamedDatum>& table,
                      DatumArguments& out, std::string& error);

}  // namespace kvora::geodesy
