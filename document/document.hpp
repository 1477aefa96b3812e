// The session document in JSON, the one form both the live page and the survey report draw
// from (the README's JSON API describes it). Numbers are rounded to what they mean: metres to
// the centimetre, degrees to the microdegree, seconds to the millisecond.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "document/snapshot.hpp"

namespace kvora::live {

using Json = nlohmann::ordered_json;

Json SessionJson(const SessionInfo& s);
Json StatusJson(const Status& s);
Json SkyJson(std::span<const Satellite> sky);
/// [t, easting, northing, pdop, used, meanSnr, depth]; null where a value is missing.
Json SampleJson(const Sample& s);
Json FeaturesJson(std::span<const Feature> features);
/// SampleJson(s).dump() and SkyJson(sky).dump(), written straight into text (every sample and
/// satellite list goes to the event stream, every sample into the document).
std::string SampleText(const Sample& s);
std::string SkyText(std::span<const Satellite> sky);

/// {"seq", "session", "status", "sky", "samples", "thinnedUntil", "features", "ended"}.
Json DocumentJson(const Snapshot& s);

/// The document's text, as DocumentJson(s).dump() writes it, made from parts: the text of each
/// frozen chunk of samples is made once and kept beside the chunk, so a request costs copying
/// text, not building hours of samples into a tree again. Not shared between threads.
class DocumentWriter {
 public:
  std::string Text(const Snapshot& s);

 private:
  std::vector<std::pair<std::shared_ptr<const SampleChunk>, std::string>> chunks_;
};

/// JSON text safe inside an HTML <script> element: "<", ">", "&" and the line separators are
/// written as \u escapes, so no "</script>" or comment opener can appear.
std::string ScriptSafe(const std::string& jsonText);

/// "23K" for a latitude and longitude in degrees (the standard 6-degree zones, bands C to X).
std::string UtmZone(double latDeg, double lonDeg);

/// "2026-12-20 19:20:01" for Unix seconds.
std::string UtcText(double t);

}  // namespace kvora::live
