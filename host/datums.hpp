// The named datums of geodesy/ as the host's options use them, and the reader of a table in the
// datums.json form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "geodesy/datums.hpp"

namespace kvora::host {

using geodesy::BuiltInDatums;
using geodesy::DatumArguments;
using geodesy::FindDatum;
using geodesy::NamedDatum;
using geodesy::ParseDatumOption;
using geodesy::ToDatumArguments;

/// Reads a table in the datums.json form; false with a sentence in `error` when it is not one.
bool ParseDatumTable(std::string_view json, std::vector<NamedDatum>& out, std::string& error);

}  // namespace kvora::host
