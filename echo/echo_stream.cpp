// The echo sounder: finds "$SDDBT" sentences (depth below transducer) in the echo port's bytes,
// reads the metres field as a decimal number, corrects it for the speed of sound, and writes
// the echo file's lines with time and position interpolated from the latest GPS fix.
#include "echo/echo_stream.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace kvora::echo {
namespace {

using state::ControlState;
using state::DecoderServices;

constexpr char kPrefix[] = "$SDDBT";
/// `echoMatchState` counts the prefix characters matched; 6 means a sentence is being stored.
constexpr std::int32_t kPrefixLength = 6;
/// Room for the characters of one sentence; the last byte of `echoSentence` holds the zero.
constexpr std::int32_t kMaxSentenceChars = static_cast<std::int32_t>(state::kEchoSentenceSize) - 1;

constexpr std::uint8_t kCarriageReturn = 13;

/// The header lines are short numbers; each is formatted into a text of this size.
constexpr std::size_t kHeaderLineSize = 256;
/// A sounding line: five "%10.2f" fields of at most 313 characters each (sign, the 309 digits of
/// the largest double, point, two decimals), four ", " and the closing ",\n". Sized for the worst
/// case so that absurd positions from a receiver never cut a line in the middle.
constexpr std::size_t kSoundingLineSize = 5 * 313 + 4 * 2 + 2 + 1;

/// The sounder measures with this speed of sound, m/s.
constexpr std::int64_t kSounderSoundSpeed = 1500;

/// Hundredths of a second in a GPS week.
constexpr std::int64_t kWeekHundredths = 7 * 24 * 3600 * 100;

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();

constexpr std::int32_t ClampToInt32(std::int64_t v) noexcept {
  return v > kInt32Max ? kInt32Max : v < kInt32Min ? kInt32Min : static_cast<std::int32_t>(v);
}

constexpr bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

constexpr int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/// XOR of "SDDBT": the prefix characters after "$" that the parser never sees.
constexpr std::uint8_t PrefixChecksum() noexcept {
  std::uint8_t sum = 0;
  for (std::int32_t i = 1; i < kPrefixLength; ++i) sum ^= static_cast<std::uint8_t>(kPrefix[i]);
  return sum;
}

/// The checksum rule: no "*" means no checksum, accepted. A "*" must be followed by exactly two
/// hex digits equal to the XOR of every character between "$" and "*". `end` receives the
/// position where the fields end (the "*" or the terminator).
bool ChecksumAccepted(const char* sentence, const char*& end) noexcept {
  std::uint8_t sum = PrefixChecksum();
  const char* p = sentence;
  for (; *p != '\0' && *p != '*'; ++p) sum ^= static_cast<std::uint8_t>(*p);
  end = p;
  if (*p == '\0') return true;
  const int high = HexValue(p[1]);
  if (high < 0) return false;
  const int low = HexValue(p[2]);
  if (low < 0 || p[3] != '\0') return false;
  return sum == ((high << 4) | low);
}

/// Reads the metres field [first, last) as a decimal number to the centimetre; digits beyond
/// the second decimal are dropped. Blanks may surround it and a "+" may lead. Returns false
/// for no sounding: an empty field (bottom lost), a negative depth or anything not a number.
/// A depth beyond the 32-bit range of centimetres is clamped to it.
bool ReadMetresField(const char* first, const char* last, std::int64_t& centimetres) noexcept {
  // Any whole part above this many metres already exceeds the 32-bit range in centimetres.
  constexpr std::int64_t kWholeCap = kInt32Max / 100 + 1;
  const char* p = first;
  while (p != last && IsBlank(*p)) ++p;
  if (p != last && *p == '+') ++p;
  std::int64_t whole = 0;
  bool anyDigit = false;
  for (; p != last && IsDigit(*p); ++p) {
    anyDigit = true;
    whole = whole * 10 + (*p - '0');
    if (whole > kWholeCap) whole = kWholeCap;
  }
  std::int64_t fraction = 0;
  if (p != last && *p == '.') {
    ++p;
    int decimals = 0;
    for (; p != last && IsDigit(*p); ++p, ++decimals) {
      anyDigit = true;
      if (decimals < 2) fraction = fraction * 10 + (*p - '0');
    }
    if (decimals == 1) fraction *= 10;
  }
  while (p != last && IsBlank(*p)) ++p;
  if (!anyDigit || p != last) return false;
  const std::int64_t value = whole * 100 + fraction;
  centimetres = value > kInt32Max ? kInt32Max : value;
  return true;
}

/// Writes what snprintf formatted into `line` (of `size` bytes); a cut text keeps its first part.
void WriteFormatted(DecoderServices& out, const char* line, std::size_t size, int n) noexcept {
  if (n <= 0) return;
  const std::size_t count =
      static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
  out.WriteEchoFile(line, count);
}

void WriteSoundingLine(const ControlState& s, DecoderServices& out) noexcept {
  // The steps are decimetres per second; ticksSinceFix counts tenths of a second since the
  // latest fix, which may be later than the reported fix the position comes from (intervals
  // above 1 s report one fix in several).
  const double ticks = s.ticksSinceFix;
  const double time = s.timeOfWeek / 100.0 + ticks / 10.0;
  std::int64_t sinceReport = std::int64_t{s.timeOfWeek} - std::int64_t{s.reportedTimeOfWeek};
  if (sinceReport < 0) sinceReport += kWeekHundredths;
  const double extra = static_cast<double>(sinceReport) / 100.0;
  const double northing =
      (s.utmNorthing10 + s.northingStep10 * 100.0 / 1000.0 * ticks + s.northingStep10 * extra) /
      10.0;
  const double easting =
      (s.utmEasting10 + s.eastingStep10 * 100.0 / 1000.0 * ticks + s.eastingStep10 * extra) / 10.0;
  const double height = s.reportedHeight;  // metres above the WGS 84 ellipsoid
  const double depth = s.echoDepth / 100.0;
  char line[kSoundingLineSize];
  const int n = std::snprintf(line, sizeof line, "%10.2f, %10.2f, %10.2f, %10.2f, %10.2f,\n", time,
                              northing, easting, height, depth);
  WriteFormatted(out, line, sizeof line, n);
}

}  // namespace

void ScanEchoStream(ControlState& s, DecoderServices& out) noexcept {
  // The state record is ours, but a count out of range must never index outside the buffers.
  if (s.echoMatchState < 0 || s.echoMatchState > kPrefixLength) s.echoMatchState = 0;
  if (s.echoSentenceLength < 0 || s.echoSentenceLength > kMaxSentenceChars) {
    s.echoSentenceLength = kMaxSentenceChars;
  }
  const std::uint32_t count =
      s.bytesRead < state::kRxBufferSize ? s.bytesRead : state::kRxBufferSize;

  for (s.rxPos = 0; static_cast<std::uint32_t>(s.rxPos) < count; ++s.rxPos) {
    const std::uint8_t byte = s.echoRxBuffer[static_cast<std::size_t>(s.rxPos)];
    if (s.echoMatchState == kPrefixLength) {
      if (byte == kCarriageReturn) {
        s.echoSentence[static_cast<std::size_t>(s.echoSentenceLength)] = '\0';
        s.echoMatchState = 0;
        ParseDepthSentence(s, out, s.echoSentence.data());
        continue;
      }
      if (byte == '$') {
        // A "$" always starts a sentence: the unfinished one (its end lost) is abandoned.
        s.echoMatchState = 1;
        continue;
      }
      if (byte == '\0') {
        // The parser takes zero-terminated text; a sentence with a zero in it cannot be whole.
        s.echoMatchState = 0;
        continue;
      }
      if (s.echoSentenceLength < kMaxSentenceChars) {
        s.echoSentence[static_cast<std::size_t>(s.echoSentenceLength++)] = static_cast<char>(byte);
      }
      continue;
    }
    if (byte == static_cast<std::uint8_t>(kPrefix[s.echoMatchState])) {
      if (++s.echoMatchState == kPrefixLength) s.echoSentenceLength = 0;
    } else {
      // "$" occurs only at the head of the prefix, so the breaking byte can only restart there.
      s.echoMatchState = byte == '$' ? 1 : 0;
    }
  }
}

void ParseDepthSentence(ControlState& s, DecoderServices& out, char* sentence) noexcept {
  if (sentence == nullptr) return;
  const char* end = nullptr;
  if (!ChecksumAccepted(sentence, end)) return;

  // ",feet,f,metres,M,fathoms,F": the metres field lies between the third and fourth commas.
  const char* thirdComma = nullptr;
  const char* fourthComma = nullptr;
  int commas = 0;
  for (const char* p = sentence; p != end; ++p) {
    if (*p != ',') continue;
    if (++commas == 3) thirdComma = p;
    if (commas == 4) {
      fourthComma = p;
      break;
    }
  }
  if (fourthComma == nullptr) return;

  std::int64_t centimetres = 0;
  // No sounding: the previous depth stands and newFix waits for a sounding that can use it.
  if (!ReadMetresField(thirdComma + 1, fourthComma, centimetres)) return;

  // Correction from the sounder's 1500 m/s to the host's speed of sound, truncating towards
  // zero. Computed in 64 bits (|centimetres| and |soundSpeed| are below 2^31, so the product
  // fits) and clamped, since the speed of sound is taken from the host unchecked.
  s.echoDepth = ClampToInt32(centimetres * s.soundSpeed / kSounderSoundSpeed);
  ++s.soundings;

  if (!s.echoFileOpen) return;
  bool write = true;
  if (s.echoInterval != 0) {
    write = s.newFix && (s.timeOfWeek / 100) % s.echoInterval == 0;
    s.newFix = 0;
  }
  // Before a fix has given a position there is nothing to put on the line.
  if (write && s.positionKnown) WriteSoundingLine(s, out);
}

void WriteEchoFileHeader(const ControlState& s, DecoderServices& out) noexcept {
  char line[kHeaderLineSize];
  int n = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(s.soundSpeed));
  WriteFormatted(out, line, sizeof line, n);
  n = std::snprintf(line, sizeof line, "%4.2f\n", static_cast<double>(s.draft) / 100.0);
  WriteFormatted(out, line, sizeof line, n);
  n = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(s.gpsWeek));
  WriteFormatted(out, line, sizeof line, n);
}

}  // namespace kvora::echo
