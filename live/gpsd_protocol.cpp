// gpsd's protocol as its manual page (gpsd_json(5)) describes it. Reports leave out what is not
// known rather than send null; numbers are rounded to what the receiver can tell (degrees to
// 1e-9, metres and m/s to millimetres), which keeps every line well under the 1536 bytes a
// client must be ready for.
#include "live/gpsd_protocol.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace kvora::live {
namespace {

using json = nlohmann::ordered_json;

// Cuts a client's bytes into requests, answers them against that client's watch policy, and builds
// the JSON for fixes, skies and the device. RequestCutter::Feed keeps an unfinished request
// between calls; Answer takes each finished one and changes the policy only once the whole WATCH
// has been accepted. TpvJson and SkyJson return bare objects without a line end, so that the
// caller can send them as lines or store them for PollLine to embed. The JSON type keeps members
// in the order they are added, which puts "class" first.
double Rounded(double v, double scale) { return std::round(v * scale) / scale; }

// Leaves the member out when the value is absent, NaN or infinite; the library would write the
// last two as null. `scale` is the number of steps per unit: at 1000, 12.34567 becomes 12.346.
void Put(json& j, const char* name, const std::optional<double>& v, double scale = 1000.0) {
  if (v && std::isfinite(*v)) j[name] = Rounded(*v, scale);
}

std::string Line(const json& j) { return j.dump() + "\r\n"; }

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The end of the JSON object that starts at `at` (one past its closing brace), or npos while
// it is not complete.
std::size_t ObjectEnd(std::string_view s, std::size_t at) {
  // Braces count only outside strings. In {"a":"}"} the inner brace is skipped and the result is
  // 9, one past the last character.
  int depth = 0;
  bool inString = false, escaped = false;
  for (std::size_t i = at; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (escaped) {
        // An escape covers one character: after two backslashes a quote does close the string.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') inString = true;
    if (c == '{') ++depth;
    if (c == '}' && --depth == 0) return i + 1;
    if (c == '\n') return std::string_view::npos - 1;  // a line end inside: never complete
  }
  return std::string_view::npos;
}

std::string Printable(std::string_view s) {
  std::string out;
  for (const char c : s.substr(0, 40)) {
    out += (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') ? c : '?';
  }
  return out;
}

}  // namespace

// `at` marks how far the bytes are used up; each break leaves it at the start of what must wait
// for the next call. "?WA" gives nothing and stays in pending_, then "TCH;" completes one WATCH
// request.
std::vector<GpsdRequest> RequestCutter::Feed(std::string_view bytes,
                                             std::vector<std::string>& errors) {
  std::vector<GpsdRequest> out;
  pending_.append(bytes);
  std::size_t at = 0;
  // Drops the rest of a bad line. If its end has not arrived, skipLine_ carries the skipping into
  // the next call, so the remainder is not read as new requests.
  const auto skipToLineEnd = [&] {
    const std::size_t nl = pending_.find('\n', at);
    if (nl == std::string::npos) {
      at = pending_.size();
      skipLine_ = true;
    } else {
      at = nl + 1;
    }
  };
  for (;;) {
    if (skipLine_) {
      const std::size_t nl = pending_.find('\n', at);
      if (nl == std::string::npos) {
        at = pending_.size();
        break;
      }
      at = nl + 1;
      skipLine_ = false;
    }
    while (at < pending_.size() && (pending_[at] == ';' || pending_[at] == '\r' ||
                                    pending_[at] == '\n' || pending_[at] == ' ')) {
      ++at;
    }
    if (at >= pending_.size()) break;
    const std::size_t start = at;
    if (pending_[at] != '?') {
      // Without a line end nl is npos and the length below is huge, but substr cuts it to what is
      // there.
      const std::size_t nl = pending_.find('\n', at);
      errors.push_back("Unrecognized request '" +
                       Printable(std::string_view(pending_).substr(at, nl - at)) + "'");
      skipToLineEnd();
      continue;
    }
    std::size_t i = at + 1;
    while (i < pending_.size() && IsLetter(pending_[i])) ++i;
    if (i >= pending_.size()) break;  // the name may go on in the next piece
    GpsdRequest r;
    r.command = pending_.substr(at + 1, i - at - 1);
    const char next = pending_[i];
    // A bare request ends here and its terminator is used up with it: in "?VERSION;" i is 8 and
    // the next request starts at 9.
    if (next == ';' || next == '\r' || next == '\n') {
      at = i + 1;
      out.push_back(std::move(r));
      continue;
    }
    if (next == '=' && i + 1 < pending_.size() && pending_[i + 1] == '{') {
      const std::size_t end = ObjectEnd(pending_, i + 1);
      if (end == std::string_view::npos) break;  // the object goes on in the next piece
      // The second marker of ObjectEnd: waiting for more bytes would not complete this object.
      if (end == std::string_view::npos - 1) {
        errors.push_back("Invalid request: the object after ?" + Printable(r.command) +
                         "= ends with the line");
        skipToLineEnd();
        continue;
      }
      // The argument keeps both braces, ready for the JSON parser. Any ';' or line end after it is
      // passed over as a separator on the next round.
      r.argument = pending_.substr(i + 1, end - i - 1);
      at = end;
      out.push_back(std::move(r));
      continue;
    }
    // The '=' is the last byte so far; whether an object follows is known only with the next
    // piece.
    if (next == '=' && i + 1 >= pending_.size()) break;
    // The quoted text runs up to and including the character that did not fit: "?WATCH=5" is
    // reported as "?WATCH=".
    errors.push_back("Unrecognized request '" +
                     Printable(std::string_view(pending_).substr(start, i + 1 - start)) + "'");
    at = i + 1;
    skipToLineEnd();
  }
  pending_.erase(0, at);
  // Checked after the finished requests are gone, so the limit applies to one unfinished request,
  // not to a large piece holding many short ones. What is left of the long line is skipped too.
  if (pending_.size() > kMaxRequestBytes) {
    errors.push_back("Request too long (more than " + std::to_string(kMaxRequestBytes) + " bytes)");
    pending_.clear();
    skipLine_ = true;
  }
  return out;
}

std::string VersionLine(std::string_view release) {
  json j;
  j["class"] = "VERSION";
  j["release"] = release;
  j["rev"] = release;
  j["proto_major"] = kGpsdProtoMajor;
  j["proto_minor"] = kGpsdProtoMinor;
  return Line(j);
}

namespace {

json Device(const GpsdDevice& d) {
  json j;
  j["class"] = "DEVICE";
  j["path"] = d.path;
  if (!d.activated.empty()) j["activated"] = d.activated;
  if (d.seenData) j["flags"] = 1;  // SEEN_GPS
  if (!d.driver.empty()) j["driver"] = d.driver;
  // Parity and stop bits are given only along with a known speed.
  if (d.bps > 0) {
    j["bps"] = d.bps;
    j["parity"] = "N";
    j["stopbits"] = 1;
  }
  j["native"] = 1;  // the receiver speaks its binary protocol
  j["cycle"] = d.cycleS;
  return j;
}

json Devices(const GpsdDevice& d) {
  json j;
  j["class"] = "DEVICES";
  j["devices"] = json::array();
  // Before a receiver is set up the path is empty, and the list is then sent as an empty array.
  if (!d.path.empty()) j["devices"].push_back(Device(d));
  return j;
}

json Watch(const WatchPolicy& p) {
  json j;
  j["class"] = "WATCH";
  j["enable"] = p.enable;
  j["json"] = p.json;
  j["nmea"] = p.nmea;
  j["raw"] = p.raw;
  j["scaled"] = p.scaled;
  j["timing"] = p.timing;
  j["split24"] = p.split24;
  j["pps"] = p.pps;
  if (!p.device.empty()) j["device"] = p.device;
  return j;
}

// Reads a ?WATCH object into `p`; false with a sentence for a member of the wrong type or one
// gpsd does not know.
bool ReadWatch(const json& j, WatchPolicy& p, std::string& error) {
  // Changes go into a copy, so a bad member late in the object leaves `p` as it was. Members not
  // named keep their earlier values.
  WatchPolicy next = p;
  next.enable = true;  // an argument object enables unless it says otherwise
  // Set when json, nmea or raw is named, even to turn it off. {"enable":true} on a fresh policy
  // therefore falls back to JSON, while {"json":false} is respected.
  bool form = false;
  for (const auto& [name, v] : j.items()) {
    // Only true and false are taken; a number such as 1 is an error.
    const auto flag = [&](bool& into) {
      if (!v.is_boolean()) {
        error = "Invalid WATCH: " + name + " must be true or false";
        return false;
      }
      into = v.get<bool>();
      return true;
    };
    // Accepted without effect, so a client that sends them is not refused as using unknown
    // attributes.
    if (name == "class" || name == "remote") continue;
    if (name == "enable") {
      if (!flag(next.enable)) return false;
    } else if (name == "json") {
      if (!flag(next.json)) return false;
      form = true;
    } else if (name == "nmea") {
      if (!flag(next.nmea)) return false;
      form = true;
    } else if (name == "scaled") {
      if (!flag(next.scaled)) return false;
    } else if (name == "timing") {
      if (!flag(next.timing)) return false;
    } else if (name == "split24") {
      if (!flag(next.split24)) return false;
    } else if (name == "pps") {
      if (!flag(next.pps)) return false;
    } else if (name == "raw") {
      // The type is tested first because get throws on a value that is not a number. 1.0 is
      // refused too: the parser stores it as a float.
      if (!v.is_number_integer() || v.get<int>() < 0 || v.get<int>() > 2) {
        error = "Invalid WATCH: raw must be 0, 1 or 2";
        return false;
      }
      next.raw = v.get<int>();
      form = true;
    } else if (name == "device") {
      if (!v.is_string()) {
        error = "Invalid WATCH: device must be a path";
        return false;
      }
      next.device = v.get<std::string>();
    } else {
      error = "Invalid WATCH: unknown attribute " + Printable(name);
      return false;
    }
  }
  // A watch that asks for no form at all gets the JSON reports, or it would receive nothing.
  if (next.enable && !form && !next.json && !next.nmea && next.raw == 0) next.json = true;
  p = next;
  return true;
}

}  // namespace

std::string DeviceJson(const GpsdDevice& device) { return Device(device).dump(); }
std::string DevicesLine(const GpsdDevice& device) { return Line(Devices(device)); }
std::string WatchLine(const WatchPolicy& p) { return Line(Watch(p)); }

std::string ErrorLine(std::string_view message) {
  json j;
  j["class"] = "ERROR";
  j["message"] = message;
  return Line(j);
}

// A mode of "not seen" ends the report after the mode. Otherwise time and leap seconds may appear
// without a position, but altitudes, errors and motion need one.
std::string TpvJson(const host::FixReport& f, const GpsdDevice& device) {
  json j;
  j["class"] = "TPV";
  j["device"] = device.path;
  j["mode"] = f.mode;
  if (f.mode == host::kModeNotSeen) return j.dump();
  if (f.differential && f.hasPosition) j["status"] = 2;  // DGPS
  if (!f.utcText.empty()) j["time"] = f.utcText;
  if (f.leapSeconds) j["leapseconds"] = *f.leapSeconds;
  if (f.hasPosition) {
    j["lat"] = Rounded(f.latDeg, 1e9);
    j["lon"] = Rounded(f.lonDeg, 1e9);
    Put(j, "altHAE", f.altHaeM);
    if (const auto msl = f.AltMslM()) {
      Put(j, "altMSL", msl);
      Put(j, "alt", msl);  // older clients read this one
    }
    if (f.datum != "WGS 84") j["datum"] = f.datum;
    Put(j, "geoidSep", f.geoidSepM);
    Put(j, "eph", f.ephM);
    Put(j, "epv", f.epvM);
    Put(j, "sep", f.sepM);
    // Four decimals of a degree: 123.456789 is sent as 123.4568.
    Put(j, "track", f.trackDeg, 1e4);
    Put(j, "speed", f.speedMps);
    Put(j, "climb", f.climbMps);
    Put(j, "velN", f.velNorthMps);
    Put(j, "velE", f.velEastMps);
    // Down is positive here, so a climb of 1.5 m/s is sent as -1.5.
    if (f.climbMps) Put(j, "velD", -*f.climbMps);
  }
  return j.dump();
}

std::string SkyJson(const host::SkyReport& s, const GpsdDevice& device) {
  json j;
  j["class"] = "SKY";
  j["device"] = device.path;
  if (!s.utcText.empty()) j["time"] = s.utcText;
  Put(j, "xdop", s.dops.xdop, 100.0);
  Put(j, "ydop", s.dops.ydop, 100.0);
  Put(j, "vdop", s.dops.vdop, 100.0);
  Put(j, "tdop", s.dops.tdop, 100.0);
  Put(j, "hdop", s.dops.hdop, 100.0);
  Put(j, "gdop", s.dops.gdop, 100.0);
  Put(j, "pdop", s.dops.pdop, 100.0);
  j["nSat"] = s.satellites.size();
  // The count is left out when the receiver has not told which satellites it uses, since a 0 would
  // read as a real count.
  if (s.usedKnown) {
    int used = 0;
    for (const host::SatelliteView& v : s.satellites) used += v.used ? 1 : 0;
    j["uSat"] = used;
  }
  json sats = json::array();
  for (const host::SatelliteView& v : s.satellites) {
    json o;
    o["PRN"] = v.prn;
    if (v.elevationDeg) o["el"] = *v.elevationDeg;
    if (v.azimuthDeg) o["az"] = *v.azimuthDeg;
    if (v.signalDbHz) o["ss"] = *v.signalDbHz;
    o["used"] = v.used;
    sats.push_back(std::move(o));
  }
  j["satellites"] = std::move(sats);
  return j.dump();
}

// Both reports must come without a line end, or the answer would break into several lines. An
// empty one, as before the first fix, leaves [] and the JSON stays valid.
std::string PollLine(std::string_view nowIso, const GpsdDevice& device, std::string_view tpv,
                     std::string_view sky) {
  // The stored reports go in as they are: they were built by the functions above.
  std::string out = "{\"class\":\"POLL\",\"time\":" + json(nowIso).dump() +
                    ",\"active\":" + (device.activated.empty() ? "0" : "1") + ",\"tpv\":[";
  out += tpv;
  out += "],\"sky\":[";
  out += sky;
  out += "]}\r\n";
  return out;
}

// An argument is parsed before the command is looked at, so a malformed one is refused for any
// command, even one that would ignore it.
GpsdAnswer Answer(const GpsdRequest& r, WatchPolicy& policy, const GpsdDevice& device,
                  std::string_view release, std::string_view nowIso, std::string_view tpv,
                  std::string_view sky) {
  GpsdAnswer a;
  json arg;
  if (r.argument) {
    // The false turns exceptions off: bad text yields a discarded value, tested next.
    arg = json::parse(*r.argument, nullptr, false);
    if (arg.is_discarded() || !arg.is_object()) {
      a.lines =
          ErrorLine("Invalid " + Printable(r.command) + ": the argument is not a JSON object");
      return a;
    }
  }
  if (r.command == "VERSION") {
    a.lines = VersionLine(release);
  } else if (r.command == "WATCH") {
    if (r.argument) {
      std::string error;
      // A second copy besides the one in ReadWatch, because the device check below can still
      // refuse a request that was well formed.
      WatchPolicy next = policy;
      if (!ReadWatch(arg, next, error)) {
        a.lines = ErrorLine(error);
        return a;
      }
      // An empty device means no particular one. A request that disables the watch passes whatever
      // device it names.
      if (next.enable && !next.device.empty() && next.device != device.path) {
        a.lines = ErrorLine("No such device: " + Printable(next.device) + " (this port serves " +
                            Printable(device.path) + ")");
        return a;
      }
      policy = next;
      a.policyChanged = true;
    }
    // A WATCH without an argument changes nothing and reports the policy in force; the device list
    // precedes it only while the watch is enabled.
    if (policy.enable) a.lines = DevicesLine(device);
    a.lines += WatchLine(policy);
  } else if (r.command == "POLL") {
    a.lines = PollLine(nowIso, device, tpv, sky);
  } else if (r.command == "DEVICES") {
    a.lines = DevicesLine(device);
  } else if (r.command == "DEVICE") {
    // Only the form that names our device and sets nothing: the receiver's settings are the
    // control's, which this port only watches.
    const bool setsNothing =
        !r.argument || (arg.size() <= 2 && arg.value("path", device.path) == device.path &&
                        arg.value("class", std::string("DEVICE")) == "DEVICE" &&
                        std::all_of(arg.items().begin(), arg.items().end(), [](const auto& kv) {
                          // The names are checked as well as the count: {"path":P,"bps":4800} has
                          // two members and the right path, yet is refused for bps.
                          return kv.key() == "path" || kv.key() == "class";
                        }));
    a.lines = setsNothing ? Line(Device(device))
                          : ErrorLine(
                                "Device settings cannot be changed here: kvora-host drives "
                                "the receiver");
  } else {
    // Commands match in capitals only, so "?watch;" ends here, as does a lone "?;", whose name is
    // empty.
    a.lines = ErrorLine("Unrecognized request '?" + Printable(r.command) + "'");
  }
  return a;
}

}  // namespace kvora::live
