// The session script: calls of the control by name, one a line, as a field crew writes them
// (and as the launcher's kvora.vb can be written):
//
//   ' comments start with ' or #, also after a statement; Rem works too
//   Inicia 1
//   Datum 20600, -17200, 600, 6378388, 297000000
//   TipoCoordComando_A = COORDS_LATLONG      ' a property write
//   IniciaSerial 100, "${GPS_PORT}", 1       ' out-parameters are printed
//   Call GravaFeicao(5, 1, 150, "poste")     ' Call and parentheses are optional
//   Wait 10                                  ' runs the session 10 s; Wait alone: until stopped
//   WaitFix 30                               ' until the first fix, at most 30 s
//
// Values are 32-bit integers (decimal, &H hex), the constants COORDS_XYZ, COORDS_LATLONG,
// COORDS_UTM, True and False, and strings in double quotes ("" stands for one quote). In
// strings ${NAME} is replaced when the line runs: GPS_PORT and ECHO_PORT by the host, other
// names from the environment; $$ is one $.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvora::host {

/// Larger scripts are refused: a session script is a few dozen lines.
inline constexpr std::size_t kMaxScriptBytes = 1 << 20;
/// Longest Wait, seconds (a year): keeps the arithmetic on milliseconds safe.
inline constexpr double kMaxWaitSeconds = 31536000.0;

struct ScriptValue {
  enum class Kind { kInteger, kString };
  Kind kind = Kind::kInteger;
  std::int32_t integer = 0;
  std::string text;  ///< kString: UTF-8, ${...} not yet replaced

  static ScriptValue Integer(std::int32_t v) { return {Kind::kInteger, v, {}}; }
  static ScriptValue String(std::string s) { return {Kind::kString, 0, std::move(s)}; }
  friend bool operator==(const ScriptValue&, const ScriptValue&) = default;
};

enum class StatementKind {
  kCall,         ///< a method call, or a property read when it names a property
  kPropertyPut,  ///< Name = value
  kWait,         ///< the host's own: run the session for a while
  kWaitFix,      ///< the host's own: run the session until the first fix, or for a while
};

struct ScriptStatement {
  int line = 0;  ///< 1-based; 0 for statements the host made from its options
  StatementKind kind = StatementKind::kCall;
  std::string name;
  std::vector<ScriptValue> args;  ///< kPropertyPut: the one value
  double waitSeconds = -1.0;      ///< kWait, kWaitFix; negative: until stopped

  friend bool operator==(const ScriptStatement&, const ScriptStatement&) = default;
};

/// Parses a whole script. False with "SOURCE:LINE: what is wrong" in `error` at the first bad
/// line; nothing of a bad script is returned.
bool ParseScript(std::string_view text, std::string_view sourceName,
                 std::vector<ScriptStatement>& out, std::string& error);

/// One statement in the script's own syntax (what ParseScript reads back unchanged).
std::string FormatStatement(const ScriptStatement& statement);

/// The script form of a literal text: every $ doubled, so that nothing in it expands (for
/// statements the host makes from its options, which hold file names as given).
std::string LiteralText(std::string_view text);

/// Replaces ${NAME} and $$ in a string value. `lookup` gives a name's value or nothing; an
/// unknown name or a malformed reference is an error naming it.
bool ExpandString(std::string_view text,
                  const std::function<std::optional<std::string>(std::string_view)>& lookup,
                  std::string& out, std::string& error);

}  // namespace kvora::host
