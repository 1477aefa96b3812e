// The session document's JSON forms.
#include "document/document.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "cli/json_text.hpp"
#include "geodesy/geodesy.hpp"

namespace kvora::live {
namespace {

// Rounded to a whole number of `unit`s (a power of ten), by dividing by an exact integer so
// that the text shows the decimal digits and nothing after them.
double Round(double v, double unit) {
  // The inner round removes the error of dividing by an inexact unit such as 0.01. With that unit
  // per is 100, so 12.347 becomes 1234.7, then 1235, then 12.35.
  const double per = std::round(1.0 / unit);
  return std::round(v * per) / per;
}

template <typename T>
Json Opt(const std::optional<T>& v, double unit = 0) {
  // JSON has no NaN or infinity, so a value that is not finite becomes null, just like a missing
  // one.
  if (!v || (std::is_floating_point_v<T> && !std::isfinite(static_cast<double>(*v))))
    return nullptr;
  if constexpr (std::is_floating_point_v<T>) {
    // The default unit of 0 means no rounding.
    return unit > 0 ? Round(*v, unit) : *v;
  } else {
    return *v;
  }
}

void PutDouble(std::string& out, double v) { cli::AppendJsonDouble(out, v); }

void PutInt(std::string& out, long long v) {
  // The longest 64-bit value, with its sign, takes 20 characters, so the conversion fits and its
  // error code needs no check.
  std::array<char, 24> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), r.ptr);
}

void PutOpt(std::string& out, const std::optional<double>& v, double unit) {
  // The same null rule as Opt, which keeps the text forms equal to the tree forms.
  if (!v || !std::isfinite(*v)) {
    out += "null";
  } else {
    PutDouble(out, Round(*v, unit));
  }
}

}  // namespace

Json SessionJson(const SessionInfo& s) {
  Json j;
  j["receiver"] = s.receiver;
  j["echo"] = s.echo;
  j["datum"] = s.datum;
  j["recordIntervalS"] = s.recordIntervalS;
  j["simulated"] = s.simulated;
  return j;
}

Json StatusJson(const Status& s) {
  Json j;
  // A missing time gives null, while a time that UtcText cannot show gives an empty string.
  j["utc"] = s.t ? Json(UtcText(*s.t)) : Json(nullptr);
  j["t"] = Opt(s.t, 0.001);
  j["fix"] = s.fix;
  j["fixAgeS"] = Opt(s.fixAgeS, 0.1);
  j["lat"] = Opt(s.latDeg, 1e-6);
  j["lon"] = Opt(s.lonDeg, 1e-6);
  j["h"] = Opt(s.heightM, 0.01);
  j["x"] = Opt(s.x);
  j["y"] = Opt(s.y);
  j["z"] = Opt(s.z);
  j["utmN"] = Opt(s.utmNorthingM, 0.1);
  j["utmE"] = Opt(s.utmEastingM, 0.1);
  j["zone"] = s.zone.empty() ? Json(nullptr) : Json(s.zone);
  j["used"] = Opt(s.used);
  j["inView"] = Opt(s.inView);
  j["pdop"] = Opt(s.pdop, 0.1);
  j["mode"] = s.mode;
  j["speed"] = Opt(s.speedMps, 0.01);
  j["track"] = Opt(s.trackDeg, 0.1);
  j["climb"] = Opt(s.climbMps, 0.01);
  j["motionFrom"] = s.motionFrom.empty() ? Json(nullptr) : Json(s.motionFrom);
  j["hdop"] = Opt(s.hdop, 0.1);
  j["hdopFrom"] = s.hdopFrom.empty() ? Json(nullptr) : Json(s.hdopFrom);
  j["vdop"] = Opt(s.vdop, 0.1);
  j["geometryPdop"] = Opt(s.geometryPdop, 0.1);
  j["receiver"] = s.receiver;
  j["recording"] = s.recording;
  j["file"] = s.file;
  j["bytes"] = s.bytes;
  if (s.featureCounter) {
    j["feature"] = Json{{"counter", *s.featureCounter}, {"name", s.featureName}};
  } else {
    j["feature"] = nullptr;
  }
  j["depth"] = Opt(s.depthM, 0.01);
  j["depthAgeS"] = Opt(s.depthAgeS, 0.1);
  j["depthStale"] = s.depthStale;
  j["alerts"] = s.alerts;
  return j;
}

Json SkyJson(std::span<const Satellite> sky) {
  Json a = Json::array();
  for (const Satellite& s : sky) {
    // A satellite that is not placed has null for both angles, so a reader cannot take them for a
    // real direction; a signal of 0 or less is null too.
    a.push_back(Json{{"id", s.id},
                     {"az", s.placed ? Json(s.azimuthDeg) : Json(nullptr)},
                     {"el", s.placed ? Json(s.elevationDeg) : Json(nullptr)},
                     {"snr", s.snrDbHz > 0 ? Json(s.snrDbHz) : Json(nullptr)},
                     {"used", s.used}});
  }
  return a;
}

Json SampleJson(const Sample& s) {
  Json a = Json::array();
  // Readers find values by position, so a missing value holds its place as null and the array has
  // seven elements in each case.
  a.push_back(Round(s.t, 0.001));
  if (s.hasPosition) {
    a.push_back(Round(s.eastingM, 0.01));
    a.push_back(Round(s.northingM, 0.01));
  } else {
    a.push_back(nullptr);
    a.push_back(nullptr);
  }
  a.push_back(Opt(s.pdop, 0.1));
  a.push_back(Opt(s.used));
  a.push_back(Opt(s.meanSnrDbHz, 0.1));
  a.push_back(Opt(s.depthM, 0.01));
  return a;
}

// Field order, rounding units and null rules must stay in step with SampleJson: a change in one
// has to be made in the other, or the streamed text and the document tree would differ.
std::string SampleText(const Sample& s) {
  std::string out;
  out.reserve(64);
  out += '[';
  PutDouble(out, Round(s.t, 0.001));
  out += ',';
  if (s.hasPosition) {
    PutDouble(out, Round(s.eastingM, 0.01));
    out += ',';
    PutDouble(out, Round(s.northingM, 0.01));
  } else {
    out += "null,null";
  }
  out += ',';
  PutOpt(out, s.pdop, 0.1);
  out += ',';
  if (s.used) {
    PutInt(out, *s.used);
  } else {
    out += "null";
  }
  out += ',';
  PutOpt(out, s.meanSnrDbHz, 0.1);
  out += ',';
  PutOpt(out, s.depthM, 0.01);
  out += ']';
  return out;
}

std::string SkyText(std::span<const Satellite> sky) {
  std::string out;
  out.reserve(16 + 56 * sky.size());
  out += '[';
  for (std::size_t i = 0; i < sky.size(); ++i) {
    const Satellite& s = sky[i];
    if (i > 0) out += ',';
    // Keys are written in the order SkyJson inserts them, which ordered_json preserves. An
    // unplaced, unused satellite 5 without signal gives
    // {"id":5,"az":null,"el":null,"snr":null,"used":false}.
    out += "{\"id\":";
    PutInt(out, s.id);
    out += ",\"az\":";
    if (s.placed) {
      PutInt(out, s.azimuthDeg);
    } else {
      out += "null";
    }
    out += ",\"el\":";
    if (s.placed) {
      PutInt(out, s.elevationDeg);
    } else {
      out += "null";
    }
    out += ",\"snr\":";
    if (s.snrDbHz > 0) {
      PutInt(out, s.snrDbHz);
    } else {
      out += "null";
    }
    out += s.used ? ",\"used\":true}" : ",\"used\":false}";
  }
  out += ']';
  return out;
}

Json FeaturesJson(std::span<const Feature> features) {
  Json a = Json::array();
  for (const Feature& f : features) {
    Json attrs = Json::array();
    // Name and value pairs in an array keep the order of the attributes and any repeated name,
    // which the keys of an object would not.
    for (const auto& [name, value] : f.attributes) attrs.push_back(Json::array({name, value}));
    a.push_back(Json{{"counter", f.counter},
                     {"name", f.name},
                     {"start", Round(f.start, 0.001)},
                     {"end", Opt(f.end, 0.001)},
                     {"open", f.open},
                     {"e", Opt(f.eastingM, 0.01)},
                     {"n", Opt(f.northingM, 0.01)},
                     {"attributes", attrs}});
  }
  return a;
}

Json DocumentJson(const Snapshot& s) {
  Json j;
  j["seq"] = s.seq;
  j["session"] = SessionJson(s.session);
  j["status"] = StatusJson(s.status);
  j["sky"] = SkyJson(s.sky);
  Json samples = Json::array();
  // Frozen chunks come first, then pieces, then the tail; DocumentWriter::Text joins them in the
  // same order.
  for (const auto* chunks : {&s.frozen, &s.pieces}) {
    for (const auto& chunk : *chunks) {
      for (const Sample& x : *chunk) samples.push_back(SampleJson(x));
    }
  }
  for (const Sample& x : s.tail) samples.push_back(SampleJson(x));
  j["samples"] = std::move(samples);
  j["thinnedUntil"] = Opt(s.thinnedUntil, 0.001);
  j["features"] = FeaturesJson(s.features);
  j["ended"] = s.ended;
  return j;
}

std::string DocumentWriter::Text(const Snapshot& s) {
  // This copies the pointers to the chunks, not their samples.
  std::vector<std::shared_ptr<const SampleChunk>> all = s.frozen;
  all.insert(all.end(), s.pieces.begin(), s.pieces.end());
  std::vector<std::pair<std::shared_ptr<const SampleChunk>, std::string>> chunks;
  chunks.reserve(all.size());
  std::size_t samplesBytes = 0;
  for (const auto& chunk : all) {
    // Chunks are matched by address, not content. The cache holds a shared pointer to each chunk,
    // so an address cannot be reused by a new chunk while its text is still here.
    auto known = std::find_if(chunks_.begin(), chunks_.end(),
                              [&](const auto& c) { return c.first == chunk; });
    if (known != chunks_.end()) {
      // The text is moved out of the old list, which is replaced as a whole after the loop.
      chunks.push_back(std::move(*known));
    } else {
      std::string text;
      for (const Sample& x : *chunk) {
        if (!text.empty()) text += ',';
        text += SampleText(x);
      }
      chunks.emplace_back(chunk, std::move(text));
    }
    samplesBytes += chunks.back().second.size() + 1;
  }
  // Chunks that are not in this snapshot drop out here, so the cache grows no larger than the
  // latest snapshot's list and does not keep old samples alive.
  chunks_ = std::move(chunks);

  std::string out;
  // An estimate to save reallocations; the string still grows if the other parts need more.
  out.reserve(samplesBytes + 64 * s.tail.size() + 4096);
  out += "{\"seq\":";
  out += Json(s.seq).dump();
  out += ",\"session\":";
  out += SessionJson(s.session).dump();
  out += ",\"status\":";
  out += StatusJson(s.status).dump();
  out += ",\"sky\":";
  out += SkyJson(s.sky).dump();
  out += ",\"samples\":[";
  bool first = true;
  for (const auto& [chunk, text] : chunks_) {
    // A chunk without samples has empty text; skipping it avoids a doubled comma, which would be
    // invalid JSON.
    if (text.empty()) continue;
    if (!first) out += ',';
    out += text;
    first = false;
  }
  for (const Sample& x : s.tail) {
    if (!first) out += ',';
    out += SampleText(x);
    first = false;
  }
  out += "],\"thinnedUntil\":";
  out += Json(Opt(s.thinnedUntil, 0.001)).dump();
  out += ",\"features\":";
  out += FeaturesJson(s.features).dump();
  out += ",\"ended\":";
  out += s.ended ? "true" : "false";
  out += '}';
  return out;
}

std::string ScriptSafe(const std::string& jsonText) {
  std::string out;
  out.reserve(jsonText.size() + 16);
  for (std::size_t i = 0; i < jsonText.size(); ++i) {
    const char c = jsonText[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < jsonText.size() && jsonText[i + 1] == '\x80' &&
               (jsonText[i + 2] == '\xA8' || jsonText[i + 2] == '\xA9')) {
      out += jsonText[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two bytes after E2; the loop's own step passes E2 itself.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string UtmZone(double latDeg, double lonDeg) {
  // UTM covers latitudes from 80 south to 84 north, both ends accepted here; outside them, or for
  // a value that is not finite, the result is empty.
  if (!std::isfinite(latDeg) || !std::isfinite(lonDeg) || latDeg < -80 || latDeg > 84) return {};
  return std::to_string(geodesy::UtmZone(lonDeg)) + geodesy::UtmLatitudeBand(latDeg);
}

std::string UtcText(double t) {
  // This check must come before the cast, since converting NaN or a double out of range to an
  // integer is undefined.
  if (!std::isfinite(t) || t < 0 || t > 253402300799.0) return {};
  // Fractions are cut, not rounded: 59.9 s shows as 59, so the text never runs ahead of the time.
  const std::time_t s = static_cast<std::time_t>(std::floor(t));
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  // The text takes 19 characters and a closing zero, well within the buffer.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace kvora::live
