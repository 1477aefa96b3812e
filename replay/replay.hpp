// Offline decoding: a capture of a GPS receiver (and optionally of an echo sounder) fed through
// the decoders as the control's timer would feed them, with the control's state set up as the
// host's method calls would leave it, and every event printed as one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "state/control_state.hpp"
#include "state/decoder_services.hpp"

namespace kvora::replay {

/// The five integers of the `Datum` method: centimetres, whole metres, inverse flattening x 1e6.
struct DatumArguments {
  std::int32_t dx, dy, dz, a, f;
};

struct Options {
  std::string gpsFile;
  /// `Inicia`'s sensor type: 2 Garmin binary, anything else SiRF binary.
  std::int32_t sensorType = 1;
  std::size_t chunk = 384;  ///< GPS bytes per tick: 38400 baud for 100 ms
  std::int32_t interval = 1;
  std::int32_t coordType = state::COORDS_XYZ;
  std::optional<DatumArguments> datum;
  bool firmware231 = false;
  std::size_t idleTicks = 0;

  std::optional<std::string> recordFile;  ///< survey data file, without the mode character
  bool plain = false;
  std::int32_t antennaHeight = 0;
  std::int32_t continuous = 0;
  std::optional<std::string> rawStreamFile;

  std::optional<std::string> echoInput;  ///< sounder capture
  std::size_t echoChunk = 96;
  std::optional<std::string> echoFile;  ///< echo file written
  std::int32_t echoInterval = 0;
  /// IniciaEcho's arguments as given; without a sounder they change nothing.
  std::optional<std::int32_t> soundSpeed;  ///< m/s; 1500 when not given
  std::optional<std::int32_t> draft;       ///< centimetres; 0 when not given

  bool json = false;
};

inline constexpr std::int32_t kDefaultSoundSpeed = 1500;

/// A sentence for options that do not go together, or nothing when they do.
std::optional<std::string> CheckOptions(const Options& o);

/// The decoder that AcquisitionTick hands GPS bytes to for a sensor type.
using GpsDecoder = void (*)(state::ControlState&, state::DecoderServices&) noexcept;
GpsDecoder DecoderForSensor(std::int32_t sensorType) noexcept;

/// A capture read in pieces as the ticks take them, so memory does not grow with its size.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  /// Opens the file; returns false with the reason in `error` when it cannot.
  bool Open(const std::string& path, std::string& error);
  /// Bytes remain to be taken (reads ahead when its piece is used up). False once the end or a
  /// read error is met, and for a file never opened.
  bool HasBytes();
  /// Copies up to `count` bytes to `to`; fewer only at the end of the input.
  std::size_t Take(std::uint8_t* to, std::size_t count);
  /// Before the first Take: the first `count` bytes (fewer for a shorter input), kept for the
  /// Takes that follow.
  std::span<const std::uint8_t> Head(std::size_t count);
  /// Why reading stopped early (empty when it did not).
  const std::string& Error() const noexcept { return error_; }

 private:
  bool Refill();

  static constexpr std::size_t kPieceSize = 64 * 1024;
  int fd_ = -1;
  std::string path_;
  std::unique_ptr<std::uint8_t[]> piece_;
  std::size_t capacity_ = 0;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  bool done_ = true;
  std::string error_;
};

/// Event lines written straight into one reused buffer, flushed when it fills: no per-event
/// allocation and no JSON tree.
class EventWriter {
 public:
  EventWriter(std::FILE* out, bool json);

  void Begin(std::size_t tick, const char* event);
  void Int(const char* name, std::int32_t value);
  /// A string as the list of its character codes (empty for a null pointer).
  void Codes(const char* name, const char16_t* text);
  void End();
  /// Hands what is buffered to the stream; false once any write has failed.
  bool Flush();
  int WriteError() const noexcept { return writeError_; }

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;
  /// The most one piece (a name with its value, or one character code) ever takes.
  static constexpr std::size_t kPieceMax = 64;

  char* Room();
  void Put(const char* text);

  std::FILE* out_;
  bool json_;
  bool lineByLine_;  ///< a terminal sees each line as it is made
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  int writeError_ = 0;  ///< errno of the first failed write
};

/// Prints events and writes the data, raw-stream and echo files as the control would.
class ReplayServices final : public state::DecoderServices {
 public:
  ReplayServices(std::FILE* events, bool json) : events_(events, json) {}
  ~ReplayServices() override;
  ReplayServices(const ReplayServices&) = delete;
  ReplayServices& operator=(const ReplayServices&) = delete;

  /// Creates (replacing) one of the files; returns false with errno set when it cannot.
  bool OpenDataFile(const std::string& path);
  bool OpenRawStream(const std::string& path);
  bool OpenEchoFile(const std::string& path);
  void CloseFiles() noexcept;
  /// A file write failed (a full disk, for instance); the control would not say so.
  bool WriteFailed() const noexcept { return writeFailed_; }
  /// Writes out the buffered event lines; false (errno in `error`) when any event write failed.
  bool FlushEvents(int& error);

  /// The tick the next events belong to, for the human-readable lines.
  std::size_t tick = 0;

  void FireComandoB(const state::ComandoBEvent& e) override;
  void FireGarmin(const state::GarminEvent& e) override;
  void FireSirf(const state::SirfEvent& e) override;
  std::size_t WriteDataFile(const std::uint8_t* bytes, std::size_t count) override;
  void WriteRawStream(const std::uint8_t* bytes, std::size_t count) override;
  void WriteEchoFile(const char* bytes, std::size_t count) override;
  void ShowMessageBox(const char16_t* text, const char16_t* caption) override;

 private:
  std::size_t Write(std::FILE* f, const void* bytes, std::size_t count) noexcept;

  EventWriter events_;
  std::FILE* dataFile_ = nullptr;
  std::FILE* rawStream_ = nullptr;
  std::FILE* echoFile_ = nullptr;
  bool writeFailed_ = false;
};

/// Sets up `s` as Inicia, Datum, TipoCoordComando_A, IniciaSerial (receiver accepted),
/// IniciaEcho, IniciaArqEcho and IniciaArq would, as the options ask. Returns an error text
/// (empty on success) when an output file cannot be created.
std::string SetUp(const Options& o, state::ControlState& s, ReplayServices& out);

/// Runs the ticks over the inputs and then the idle ticks.
void RunTicks(const Options& o, state::ControlState& s, ReplayServices& out, InputFile& gps,
              InputFile& echo);

/// A sentence for an option the host would refuse, or nothing.
std::optional<std::string> CheckOptions(const Options& o);

/// Runs the whole replay; returns the process exit code, errors on `err`. A GPS input that is
/// empty, or holds no frame of its protocol where a capture would have one, is refused (2).
int Replay(const Options& o, std::FILE* events, std::FILE* err);

}  // namespace kvora::replay
