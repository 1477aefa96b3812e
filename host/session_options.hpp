// What the command-line options ask of a session, checked, and the calls of the control they
// make: the same statements a session script holds, so that options and scripts run alike and
// --print-script can show (and save) what the options do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/datums.hpp"
#include "host/script.hpp"

namespace kvora::host {

/// Sensor types of Inicia.
inline constexpr std::int32_t kSensorSirf = 1;
inline constexpr std::int32_t kSensorGarmin = 2;

/// The recording intervals the control accepts, seconds.
inline constexpr std::int32_t kAcceptedIntervals[] = {1, 2, 3, 4, 5, 6, 10};

/// The file header keeps AltAnt x 10 in 16 bits.
inline constexpr std::int32_t kMaxAntennaHeight = 6553;

/// With an echo file, the host waits this long for the first fix before opening it.
inline constexpr double kEchoFileFixWaitS = 30.0;

/// The host's variables in strings: the receiver's and the echo sounder's ports.
inline constexpr std::string_view kGpsPortVariable = "GPS_PORT";
inline constexpr std::string_view kEchoPortVariable = "ECHO_PORT";

struct SessionOptions {
  std::int32_t sensorType = kSensorSirf;
  double elevationMaskDeg = 5.0;
  std::int32_t interval = 1;
  std::int32_t coordType = 1;  ///< COORDS_LATLONG
  std::optional<DatumArguments> datum;
  std::string recordPath;  ///< empty: no survey data file
  bool plain = false;
  std::int32_t antennaHeight = 0;  ///< IniciaArq's AltAnt, centimetres
  bool continuous = false;
  bool echo = false;  ///< IniciaEcho on ${ECHO_PORT}
  std::int32_t draftCm = 0;
  std::int32_t soundSpeed = 1500;  ///< m/s
  std::string echoFile;            ///< empty: no echo file
  std::int32_t echoInterval = 0;   ///< seconds; 0 writes every sounding
};

/// A sentence for the first value out of range, or nothing when all are fine.
std::optional<std::string> CheckSessionOptions(const SessionOptions& o);

bool IsAcceptedInterval(std::int32_t seconds);

/// A file name with strftime's date and time patterns (survey-%Y%m%d-%H%M%S.pgl) filled in
/// from `unixSeconds` in UTC, so that a logging service that restarts writes a new file; a
/// name without '%' as it is. False with a sentence when the patterns make no name.
bool ExpandFileNamePattern(const std::string& pattern, std::int64_t unixSeconds, std::string& out,
                           std::string& error);

/// The calls, in the order the control expects them: Inicia, Datum, TipoCoordComando_A,
/// PegaVersao, IniciaSerial, IniciaEcho, (WaitFix,) IniciaArqEcho, IniciaArq, then Wait until
/// stopped.
std::vector<ScriptStatement> SessionCalls(const SessionOptions& o);

}  // namespace kvora::host
