// Reads survey data files and raw-stream files record by record over a byte span. The reader
// tells plain from scrambled raw-data records, unscrambles them, checks their checksums, decodes
// the fields an office needs, and reports damaged input with its offset, resuming at the next
// record that checks out. It never reads outside the span and never allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "recording/records.hpp"

namespace kvora::recording {

enum class RecordKind : std::uint8_t {
  kHeader,
  kFeature,
  kAttribute,
  kSirf,
  kGarmin,
  kTransfer,
  kTransferComplete,
};
inline constexpr std::size_t kRecordKindCount = 7;

/// "header", "feature", "attribute", "sirf", "garmin", "transfer", "transfer-complete".
std::string_view KindName(RecordKind kind) noexcept;

using NameField = std::array<std::uint8_t, kNameFieldLength>;

/// A name field as UTF-8: its bytes are ISO 8859-1; the fill spaces at the end are dropped.
std::string NameText(const NameField& field);

struct HeaderFields {
  std::uint8_t interval = 0;   ///< `pIntervGrav` as stored, seconds
  std::uint16_t altAnt10 = 0;  ///< `AltAnt` x 10 as stored
  std::uint8_t gravCont = 0;   ///< low byte of `GravCont`
};

struct FeatureFields {
  std::uint8_t acao = 0;
  std::uint16_t contador = 0;
  bool start = false;        ///< the long form, with `Altura` and `Feicao`
  std::uint16_t altura = 0;  ///< long form only
  NameField feicao{};        ///< long form only; ISO 8859-1, space-filled
};

struct AttributeFields {
  std::uint16_t contador = 0;
  NameField atributo{};
  NameField valor{};
};

/// SiRF message 2, measured navigation data.
struct SirfNavigation {
  std::int32_t x = 0, y = 0, z = 0;  ///< ECEF, metres
  std::uint8_t hdop5 = 0;            ///< horizontal dilution of precision x 5
  std::uint16_t week = 0;
  std::uint32_t timeOfWeek = 0;  ///< hundredths of a second
  std::uint8_t satellitesInFix = 0;
  std::uint8_t listed = 0;  ///< satellite identifiers the payload holds, at most 12
  std::array<std::uint8_t, 12> satellites{};
};

/// SiRF message 28, navigation library measurement data. The three 8-byte floating-point fields
/// are kept as stored: receivers order their bytes in more than one way.
struct SirfMeasurement {
  std::uint8_t channel = 0;
  std::uint32_t timeTag = 0;  ///< milliseconds
  std::uint8_t satellite = 0;
  std::array<std::uint8_t, 8> softwareTime{}, pseudorange{}, carrierPhase{};
  std::array<std::uint8_t, 10> cn0{};  ///< dB-Hz
  float meanCn0 = 0;                   ///< sum / 10, single precision, as the decoder forms it
};

struct SirfFields {
  std::uint8_t id = 0;  ///< unscrambled
  bool scrambled = false;
  std::uint16_t payloadLength = 0;
  std::uint16_t checksum = 0;          ///< as stored, unscrambled
  std::uint16_t computedChecksum = 0;  ///< 15-bit sum of the payload
  bool checksumOk = false;
  std::span<const std::uint8_t> payload;  ///< unscrambled; valid during the visitor call only
  bool hasNavigation = false;             ///< message 2 long enough for its fields
  SirfNavigation navigation;
  bool hasMeasurement = false;  ///< message 28 long enough for its fields
  SirfMeasurement measurement;
};

/// Garmin packet 51, position, velocity and time.
struct GarminPvt {
  float altitude = 0;  ///< metres above the WGS 84 ellipsoid
  float epe = 0, eph = 0, epv = 0;
  std::int16_t fixType = 0;
  double timeOfWeek = 0;  ///< seconds
  double latitude = 0;    ///< radians
  double longitude = 0;   ///< radians
  float eastVelocity = 0, northVelocity = 0, upVelocity = 0;
  float mslHeight = 0;
  std::int16_t leapSeconds = 0;
  std::int32_t days = 0;
};

struct GarminSatellite {
  std::uint8_t snr = 0;    ///< dB-Hz
  std::int8_t number = 0;  ///< negative: no satellite in this entry
};

/// Garmin packet 52, receiver measurement data.
struct GarminMeasurement {
  std::int16_t week = 0;
  std::array<GarminSatellite, 12> satellites{};
};

struct GarminFields {
  std::uint8_t id = 0;  ///< unscrambled
  bool scrambled = false;
  std::uint8_t size = 0;         ///< size byte: data bytes declared
  std::uint16_t wireLength = 0;  ///< bytes of the data field as stored, doubled DLE kept
  std::uint16_t dataLength = 0;  ///< data bytes after removing doubled DLE bytes
  std::uint8_t checksum = 0;
  bool checksumOk = false;
  bool complete = true;                ///< transfer records: the bytes form one whole packet
  std::span<const std::uint8_t> data;  ///< de-stuffed, unscrambled; valid during the call only
  bool hasPvt = false;                 ///< packet 51 long enough for its fields
  GarminPvt pvt;
  bool hasMeasurement = false;  ///< packet 52 long enough for its fields
  GarminMeasurement measurement;
};

/// One record; only the member of its kind is filled.
struct Record {
  RecordKind kind = RecordKind::kHeader;
  std::size_t offset = 0;
  std::size_t length = 0;
  std::span<const std::uint8_t> bytes;  ///< as stored
  HeaderFields header;
  FeatureFields feature;
  AttributeFields attribute;
  SirfFields sirf;      ///< kSirf
  GarminFields garmin;  ///< kGarmin, kTransfer, kTransferComplete
};

struct Problem {
  std::size_t offset = 0;
  std::size_t skipped = 0;  ///< bytes passed over before reading went on
  std::string_view text;    ///< one sentence; valid during the visitor call only
};

class RecordVisitor {
 public:
  virtual ~RecordVisitor() = default;
  virtual void OnRecord(const Record& record) = 0;
  virtual void OnProblem(const Problem& problem) = 0;
  /// Now and then while a long run of bytes is searched for the next record (a file read as
  /// the wrong kind passes its whole length so): nothing before `offset` is looked at again.
  virtual void OnPassing(std::size_t /*offset*/) {}
};

enum class StreamFamily : std::uint8_t { kSirf, kGarmin };

/// Walks a survey data file; returns the number of problems reported.
std::size_t ReadSurveyDataFile(std::span<const std::uint8_t> file, RecordVisitor& visitor);

/// Walks a raw-stream file: its header record, then the GPS bytes as frames of `family`.
/// Returns the number of problems reported.
std::size_t ReadRawStreamFile(std::span<const std::uint8_t> file, StreamFamily family,
                              RecordVisitor& visitor);

/// Bytes after the header that DetectStreamFamily examines.
inline constexpr std::size_t kDetectWindow = 65536;

/// The family whose frames check out more often in the first kDetectWindow GPS bytes of a
/// raw-stream file; SiRF when neither is found.
StreamFamily DetectStreamFamily(std::span<const std::uint8_t> file) noexcept;

/// Bytes at the start of a file that LooksRecorded examines: more than any receiver sends before
/// its first frame.
inline constexpr std::size_t kRecognitionWindow = std::size_t{1} << 20;

/// Whether a file's first bytes can begin a survey data file, a raw-stream file or a receiver
/// capture: a header record at the start, or within the first kRecognitionWindow bytes a record,
/// a SiRF frame or a Garmin packet that checks out. Zeros, text and other programs' files do not.
bool LooksRecorded(std::span<const std::uint8_t> first) noexcept;

/// Whether a SiRF frame or a Garmin packet (as `family` says) checks out within the first
/// kRecognitionWindow bytes after a header record at the start, if there is one.
bool HoldsFrame(std::span<const std::uint8_t> first, StreamFamily family) noexcept;

}  // namespace kvora::recording
