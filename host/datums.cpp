// A datum table in the datums.json form, read with a JSON parser (geodesy/ compiles its own
// table in and reads no JSON).
#include "host/datums.hpp"

#include <nlohmann/json.hpp>

namespace kvora::host {

// Reads a JSON text into a list of datums, checking the shape of each entry before taking its
// values and its range after. It stops at the first bad entry with a sentence in `error`. Entries
// accepted before that one remain in `out`, so the list counts as a table only when the result is
// true.
bool ParseDatumTable(std::string_view text, std::vector<NamedDatum>& out, std::string& error) {
  out.clear();
  // The last argument turns exceptions off: malformed text gives a discarded value, tested next.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("datums") ||
      !doc["datums"].is_array()) {
    error = "the datum table is not a JSON object with a \"datums\" array";
    return false;
  }
  for (const auto& entry : doc["datums"]) {
    NamedDatum d;
    // Each contains() must come before its lookup, since operator[] on a const object requires the
    // key to exist.
    const bool shaped = entry.is_object() && entry.contains("name") && entry["name"].is_string() &&
                        entry.contains("a") && entry["a"].is_number() &&
                        entry.contains("inverseFlattening") &&
                        entry["inverseFlattening"].is_number() && entry.contains("shift") &&
                        entry["shift"].is_array() && entry["shift"].size() == 3;
    if (!shaped) {
      error = "a datum entry lacks name, a, inverseFlattening or a shift of three numbers";
      return false;
    }
    d.name = entry["name"].get<std::string>();
    d.semiMajorAxisM = entry["a"].get<double>();
    d.inverseFlattening = entry["inverseFlattening"].get<double>();
    for (std::size_t k = 0; k < 3; ++k) {
      // Element types are checked here, apart from the array's size, so that the message can name
      // the datum.
      if (!entry["shift"][k].is_number()) {
        error = "datum \"" + d.name + "\": the shift must be three numbers (metres)";
        return false;
      }
      d.shiftM[k] = entry["shift"][k].get<double>();
    }
    // The ellipsoid and aliases are optional: one of the wrong type is passed over and does not
    // reject the entry.
    if (entry.contains("ellipsoid") && entry["ellipsoid"].is_string()) {
      d.ellipsoid = entry["ellipsoid"].get<std::string>();
    }
    if (entry.contains("aliases") && entry["aliases"].is_array()) {
      for (const auto& alias : entry["aliases"]) {
        if (alias.is_string()) d.aliases.push_back(alias.get<std::string>());
      }
    }
    // The control takes centimetres, whole metres and 1/f x 10^6 as 32-bit integers.
    if (!geodesy::FitsDatumArguments(d)) {
      error = "datum \"" + d.name + "\": values outside what the Datum method can take";
      return false;
    }
    out.push_back(std::move(d));
  }
  return true;
}

}  // namespace kvora::host
