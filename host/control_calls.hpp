// The calls of the control a session keeps track of, read once from the member's name and the
// arguments as they ran: the one reading of the control's methods by name that the session, its
// observers (the live view) and the field commands share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/datums.hpp"
#include "host/events.hpp"
#include "host/script.hpp"

namespace kvora::host {

enum class CallKind : std::uint8_t {
  kOther,          ///< a member the session does not follow
  kInicia,         ///< Inicia TipoSensor
  kDatum,          ///< Datum Dx, Dy, Dz, a, f
  kCoordType,      ///< TipoCoordComando_A = value
  kIniciaSerial,   ///< IniciaSerial pElev, pPorta, pIntervalo
  kIniciaEcho,     ///< IniciaEcho pPorta, pCalado, pVelSom
  kIniciaArq,      ///< IniciaArq pNomeArq, pIntervGrav, AltAnt, GravCont
  kIniciaArqEcho,  ///< IniciaArqEcho pNomeArq, pIntervalo
  kTerminaArq,
  kTerminaSerial,
  kTermina,
  kGravaFeicao,  ///< GravaFeicao Acao, Contador, Altura, Feicao
  kGravaAtrib,   ///< GravaAtrib Contador, Atributo, Valor
};

/// The kind of a member, its name in any case ("iniciaserial" is IniciaSerial).
CallKind CallKindOf(std::string_view member) noexcept;

/// A call the control took, and what its arguments mean where the session follows it.
struct ControlCall {
  CallKind kind = CallKind::kOther;
  std::string member;             ///< as the control spells it
  bool propertyPut = false;       ///< Name = value
  std::vector<std::string> args;  ///< as run: integers in decimal, strings expanded

  /// The argument at `i` read as a 32-bit integer; nothing when absent or not one.
  std::optional<std::int32_t> Integer(std::size_t i) const;
  /// The argument at `i`; empty when absent.
  std::string Text(std::size_t i) const;

  // Read by ReadControlCall for the kinds that have them; otherwise left as they are.
  std::optional<std::int32_t> sensorType;  ///< Inicia
  std::optional<std::int32_t> coordType;   ///< TipoCoordComando_A's value
  /// Datum's five integers (0 where one is not an integer).
  std::optional<DatumArguments> datum;
  std::string port;  ///< IniciaSerial, IniciaEcho
  /// IniciaArq's file (its first character, the raw-data mode, taken off); IniciaArqEcho's.
  std::string path;
  std::int32_t interval = 0;  ///< IniciaArq's pIntervGrav, IniciaSerial's pIntervalo (seconds)
  bool continuous = false;    ///< IniciaArq's GravCont
  /// GravaFeicao's Acao and Contador (the file keeps its low 16 bits), GravaAtrib's Contador.
  std::optional<std::int32_t> action, counter;
  std::string name;   ///< GravaFeicao's Feicao, GravaAtrib's Atributo
  std::string value;  ///< GravaAtrib's Valor

  /// GravaFeicao starting a feature (Acao 5, 9 or 17), or ending one (6, 10 or 18).
  bool FeatureStart() const noexcept;
  bool FeatureEnd() const noexcept;
};

ControlCall ReadControlCall(std::string_view member, bool propertyPut,
                            std::vector<std::string> args);
/// The same for a statement, its strings taken as they stand (not expanded).
ControlCall ReadControlCall(const ScriptStatement& statement);

/// What a call changes in how the events read: Inicia resets the coordinate type and turns the
/// datum shift off, Datum names the datum, TipoCoordComando_A = value sets the coordinates.
void FollowCoordinates(const ControlCall& call, FormatContext& c);

}  // namespace kvora::host
