// Reading the control's calls. The arguments come as the host printed them; the type
// information has checked their kinds before the call, so an integer argument reads as one.
#include "host/control_calls.hpp"

#include <charconv>

#include "platform/kernel/ascii.hpp"
#include "recording/records.hpp"

namespace kvora::host {
namespace {

// Turns one call of the control, a member name with its printed arguments, into a ControlCall
// whose fields can be read without knowing argument positions. The name picks a CallKind from the
// table, and the kind decides which arguments are parsed into which fields. A script statement is
// first brought to the same printed form and takes the same path. Missing arguments raise no
// error: their fields keep the defaults or become 0. FollowCoordinates applies the result to a
// FormatContext that carries over from call to call, so calls must reach it in the order they ran.
struct Named {
  std::string_view lower;
  CallKind kind;
};
constexpr Named kFollowed[] = {
    {"inicia", CallKind::kInicia},
    {"datum", CallKind::kDatum},
    {"tipocoordcomando_a", CallKind::kCoordType},
    {"iniciaserial", CallKind::kIniciaSerial},
    {"iniciaecho", CallKind::kIniciaEcho},
    {"iniciaarq", CallKind::kIniciaArq},
    {"iniciaarqecho", CallKind::kIniciaArqEcho},
    {"terminaarq", CallKind::kTerminaArq},
    {"terminaserial", CallKind::kTerminaSerial},
    {"termina", CallKind::kTermina},
    {"gravafeicao", CallKind::kGravaFeicao},
    {"gravaatrib", CallKind::kGravaAtrib},
};

}  // namespace

CallKind CallKindOf(std::string_view member) noexcept {
  for (const Named& n : kFollowed) {
    if (platform::EqualsIgnoringAsciiCase(member, n.lower)) return n.kind;
  }
  return CallKind::kOther;
}

// The whole argument must be the number: "12" gives 12, while "", "+5", "12a" and "2147483648"
// (one past the 32-bit maximum) give nothing.
std::optional<std::int32_t> ControlCall::Integer(std::size_t i) const {
  if (i >= args.size()) return std::nullopt;
  const std::string& s = args[i];
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string ControlCall::Text(std::size_t i) const {
  return i < args.size() ? args[i] : std::string();
}

// `action` is set only for a GravaFeicao with exactly four arguments, so one with another count
// neither starts nor ends a feature.
bool ControlCall::FeatureStart() const noexcept {
  return kind == CallKind::kGravaFeicao && action && recording::IsFeatureStart(*action);
}

bool ControlCall::FeatureEnd() const noexcept {
  return kind == CallKind::kGravaFeicao && action && recording::IsFeatureEnd(*action);
}

ControlCall ReadControlCall(std::string_view member, bool propertyPut,
                            std::vector<std::string> args) {
  ControlCall c;
  c.kind = CallKindOf(member);
  c.member = std::string(member);
  c.propertyPut = propertyPut;
  c.args = std::move(args);
  // Counted from c.args, since `args` has been moved from; Integer and Text below read c.args too,
  // so the move has to come first.
  const std::size_t n = c.args.size();
  switch (c.kind) {
    case CallKind::kInicia:
      c.sensorType = c.Integer(0);
      break;
    case CallKind::kDatum:
      if (n == 5) {
        c.datum = DatumArguments{c.Integer(0).value_or(0), c.Integer(1).value_or(0),
                                 c.Integer(2).value_or(0), c.Integer(3).value_or(0),
                                 c.Integer(4).value_or(0)};
      }
      break;
    case CallKind::kCoordType:
      if (n != 0) c.coordType = c.Integer(0).value_or(0);
      break;
    case CallKind::kIniciaSerial:
      c.port = c.Text(1);
      c.interval = c.Integer(2).value_or(0);
      break;
    case CallKind::kIniciaEcho:
      c.port = c.Text(0);
      break;
    case CallKind::kIniciaArq:
      // The emptiness test is needed because substr(1) throws on an empty string. "0a.dat" gives
      // the path "a.dat", and a single character gives an empty path.
      if (n != 0 && !c.args[0].empty()) c.path = c.args[0].substr(1);
      c.interval = c.Integer(1).value_or(0);
      c.continuous = n == 4 && c.Integer(3).value_or(0) != 0;
      break;
    case CallKind::kIniciaArqEcho:
      c.path = c.Text(0);
      break;
    case CallKind::kGravaFeicao:
      if (n == 4) {
        c.action = c.Integer(0);
        c.counter = c.Integer(1);
        c.name = c.Text(3);
      }
      break;
    case CallKind::kGravaAtrib:
      if (n == 3) {
        c.counter = c.Integer(0);
        c.name = c.Text(1);
        c.value = c.Text(2);
      }
      break;
    case CallKind::kOther:
    case CallKind::kTerminaArq:
    case CallKind::kTerminaSerial:
    case CallKind::kTermina:
      break;
  }
  return c;
}

ControlCall ReadControlCall(const ScriptStatement& statement) {
  std::vector<std::string> args;
  for (const ScriptValue& v : statement.args) {
    // Integers are printed in decimal so that Integer can parse them back to the same value.
    args.push_back(v.kind == ScriptValue::Kind::kString ? v.text : std::to_string(v.integer));
  }
  return ReadControlCall(statement.name, statement.kind == StatementKind::kPropertyPut,
                         std::move(args));
}

void FollowCoordinates(const ControlCall& call, FormatContext& c) {
  switch (call.kind) {
    case CallKind::kInicia:
      c.coordType = 0;
      c.datum = "WGS 84";
      break;
    case CallKind::kDatum:
      if (call.datum) {
        const DatumArguments& d = *call.datum;
        c.datum = DatumName(d.dx, d.dy, d.dz, d.a, d.f);
      }
      break;
    case CallKind::kCoordType:
      // The kind alone does not tell a write from a read of the property, so propertyPut is
      // tested; a read leaves the context as it was.
      if (call.propertyPut && call.coordType) c.coordType = *call.coordType;
      break;
    default:
      break;
  }
}

}  // namespace kvora::host
