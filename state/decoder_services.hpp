// What the decoders need from outside: the three events, the survey data file, the raw-stream
// file, the echo file and message boxes. The control implements it; tests replace it with a
// recorder. Strings are zero-terminated UTF-16, owned by the caller, valid for the call only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvora::state {

struct SirfEvent {
  std::int32_t X, Y, Z, utm_N, utm_E, PDOP, WN, TOW, NumSat, TamArq;
  const char16_t* SN;  ///< null for an empty string
  std::int32_t Ping, Prof;
};

struct GarminEvent {
  std::int32_t Lat, Lon, Alt, utm_N, utm_E, LonVel, LatVel, AltVel, Epe, Ehp, Epv, Fx, GpsTow,
      MslHght, LeapSec, GrmnDays, TamArq;
  const char16_t* SN;  ///< null for an empty string
  std::int32_t Status, Prof;
};

struct ComandoBEvent {
  std::int32_t NumSat;
  const char16_t* IDs;
  const char16_t* Sint;
  const char16_t* Azim;
  const char16_t* Elev;
};

class DecoderServices {
 public:
  virtual ~DecoderServices() = default;

  virtual void FireComandoB(const ComandoBEvent& e) = 0;
  virtual void FireGarmin(const GarminEvent& e) = 0;
  virtual void FireSirf(const SirfEvent& e) = 0;

  /// Appends to the survey data file; returns the bytes the file took (0 when none is open).
  virtual std::size_t WriteDataFile(const std::uint8_t* bytes, std::size_t count) = 0;
  /// Appends to the raw-stream file while one is open.
  virtual void WriteRawStream(const std::uint8_t* bytes, std::size_t count) = 0;
  /// Appends to the echo file while one is open.
  virtual void WriteEchoFile(const char* bytes, std::size_t count) = 0;
  /// A modal message box with an OK button; returns when the user closed it.
  virtual void ShowMessageBox(const char16_t* text, const char16_t* caption) = 0;
};

}  // namespace kvora::state
