// Options to calls: the host's defaults and units (degrees, centimetres) turned into the
// control's arguments (tenths of a degree, the mode character of the file name).
#include "host/session_options.hpp"

#include <cmath>
#include <ctime>

namespace kvora::host {
namespace {

ScriptStatement Call(std::string name, std::vector<ScriptValue> args) {
  ScriptStatement st;
  st.kind = StatementKind::kCall;
  st.name = std::move(name);
  st.args = std::move(args);
  return st;
}

ScriptValue Int(std::int32_t v) { return ScriptValue::Integer(v); }
ScriptValue Text(std::string_view literal) { return ScriptValue::String(LiteralText(literal)); }
ScriptValue Variable(std::string_view name) {
  return ScriptValue::String("${" + std::string(name) + "}");
}

}  // namespace

bool IsAcceptedInterval(std::int32_t seconds) {
  for (const std::int32_t s : kAcceptedIntervals) {
    if (s == seconds) return true;
  }
  return false;
}

std::optional<std::string> CheckSessionOptions(const SessionOptions& o) {
  if (o.sensorType != kSensorSirf && o.sensorType != kSensorGarmin) {
    return "--sensor must be sirf or garmin";
  }
  if (!(o.elevationMaskDeg >= 0.0 && o.elevationMaskDeg <= 90.0)) {
    return "--elevation-mask must be between 0 and 90 degrees";
  }
  if (!IsAcceptedInterval(o.interval)) {
    return "--interval must be one of 1, 2, 3, 4, 5, 6 or 10 seconds";
  }
  if (o.coordType < 0 || o.coordType > 2) return "--coords must be xyz, latlong or utm";
  if (o.antennaHeight < 0 || o.antennaHeight > kMaxAntennaHeight) {
    return "--antenna-height must be between 0 and 6553 centimetres";
  }
  if (o.draftCm < 0 || o.draftCm > 100000) {
    return "--draft must be between 0 and 100000 centimetres";
  }
  if (o.soundSpeed < 1000 || o.soundSpeed > 2000) {
    return "--sound-speed must be between 1000 and 2000 m/s";
  }
  if (o.echoInterval < 0 || o.echoInterval > 86400) {
    return "--echo-interval must be between 0 and 86400 seconds";
  }
  if (!o.echoFile.empty() && !o.echo) return "--echo-file needs an echo sounder (--echo-port)";
  return std::nullopt;
}

std::vector<ScriptStatement> SessionCalls(const SessionOptions& o) {
  std::vector<ScriptStatement> calls;
  calls.push_back(Call("Inicia", {Int(o.sensorType)}));
  if (o.datum) {
    const DatumArguments& d = *o.datum;
    calls.push_back(Call("Datum", {Int(d.dx), Int(d.dy), Int(d.dz), Int(d.a), Int(d.f)}));
  }
  ScriptStatement coords;
  coords.kind = StatementKind::kPropertyPut;
  coords.name = "TipoCoordComando_A";
  coords.args = {Int(o.coordType)};
  calls.push_back(std::move(coords));
  calls.push_back(Call("PegaVersao", {}));
  const auto elevationTenths = static_cast<std::int32_t>(std::lround(o.elevationMaskDeg * 10.0));
  calls.push_back(
      Call("IniciaSerial", {Int(elevationTenths), Variable(kGpsPortVariable), Int(o.interval)}));
  if (o.echo) {
    calls.push_back(
        Call("IniciaEcho", {Variable(kEchoPortVariable), Int(o.draftCm), Int(o.soundSpeed)}));
  }
  if (!o.echoFile.empty()) {
    // The echo file's header keeps the GPS week at its opening: known only after a fix.
    ScriptStatement waitFix;
    waitFix.kind = StatementKind::kWaitFix;
    waitFix.name = "WaitFix";
    waitFix.waitSeconds = kEchoFileFixWaitS;
    calls.push_back(std::move(waitFix));
    calls.push_back(Call("IniciaArqEcho", {Text(o.echoFile), Int(o.echoInterval)}));
  }
  if (!o.recordPath.empty()) {
    // The first character of the name is the mode: "1" records raw data plain.
    const std::string name = (o.plain ? "1" : "0") + o.recordPath;
    calls.push_back(Call("IniciaArq", {Text(name), Int(o.interval), Int(o.antennaHeight),
                                       Int(o.continuous ? 1 : 0)}));
  }
  ScriptStatement wait;
  wait.kind = StatementKind::kWait;
  wait.name = "Wait";
  calls.push_back(std::move(wait));
  return calls;
}

bool ExpandFileNamePattern(const std::string& pattern, std::int64_t unixSeconds, std::string& out,
                           std::string& error) {
  if (pattern.find('%') == std::string::npos) {
    out = pattern;
    return true;
  }
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) {
    error = "the clock gives no date for " + pattern;
    return false;
  }
  // strftime tells an empty result from one that did not fit only by its size: room for any
  // path, and a result that fills it is refused.
  std::string buf(4096, '\0');
  const std::size_t n = std::strftime(buf.data(), buf.size(), pattern.c_str(), &tm);
  if (n == 0 || n >= buf.size() - 1) {
    error = "the date pattern " + pattern + " makes no file name";
    return false;
  }
  buf.resize(n);
  out = std::move(buf);
  return true;
}

}  // namespace kvora::host
