// The reading library: one walker for both file kinds. At each position it tries the record the
// first byte announces; a record that does not hold together is reported and the walker moves on
// to the next position where a record checks out completely (frame, checksum and fixed fields),
// so one damaged byte costs one problem, not a cascade of false records.
#include "recording/reader.hpp"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bytes/byte_order.hpp"
#include "bytes/sirf_frame.hpp"

namespace kvora::recording {

namespace {

using bytes::ReadBeS32;
using bytes::ReadBeU16;
using bytes::ReadBeU32;
using bytes::ReadLeF32;
using bytes::ReadLeF64;
using bytes::ReadLeU16;
using bytes::ReadLeU32;

constexpr std::uint8_t kControlRecordMark = 0x01;
constexpr std::uint8_t kHeaderType = 0x0C;     // 12
constexpr std::uint8_t kFeatureType = 0x0E;    // 14
constexpr std::uint8_t kAttributeType = 0x10;  // 16
using bytes::kSirfChecksumMask;
using bytes::kSirfEnd1;
using bytes::kSirfEnd2;
using bytes::kSirfStart1;
using bytes::kSirfStart2;

// Room for any de-stuffed Garmin data field: the size byte counts at most 255.
constexpr std::size_t kGarminMaxDataLength = 255;
// Sentences are short; numbers and a few quoted bytes fit with room to spare.
constexpr std::size_t kTextSize = 320;

// Shortest payloads that hold the fields we decode.
constexpr std::size_t kMessage2MinLength = 29;   // up to the satellites-in-fix count
constexpr std::size_t kMessage28MinLength = 48;  // up to the last C/N0 value
constexpr std::size_t kPacket51MinLength = 64;
constexpr std::size_t kPacket52MinLength = 226;  // 10 + 12 entries of 18 bytes
constexpr std::size_t kPacket52EntryLength = 18;

bool IsRecordedSirf(std::uint8_t id) noexcept {
  return id == kSirfMessage2 || id == kSirfMessage7 || id == kSirfMessage28;
}
bool IsRecordedGarmin(std::uint8_t id) noexcept {
  return id == kGarminPacket51 || id == kGarminPacket52;
}

enum class Outcome { kRecord, kBroken, kTruncated };
enum class Mode { kSurvey, kSirfStream, kGarminStream };
enum class Family { kNone, kSirf, kGarmin };

class NullVisitor final : public RecordVisitor {
 public:
  void OnRecord(const Record&) override {}
  void OnProblem(const Problem&) override {}
};

class Walker {
 public:
  Walker(std::span<const std::uint8_t> file, RecordVisitor& visitor, Mode mode) noexcept
      : file_(file), visitor_(visitor), mode_(mode) {}

  std::size_t ReadSurvey();
  std::size_t ReadStream();
  std::size_t CountFrames(std::size_t from, std::size_t to,
                          std::size_t enough = static_cast<std::size_t>(-1));

 private:
  Outcome TryAt(std::size_t pos, bool strict);
  Outcome TryControl(std::size_t pos);
  Outcome TrySirf(std::size_t pos);
  Outcome TryGarminAt(std::size_t pos);
  Outcome TryGarminRecord(std::size_t pos);
  Outcome TryGarminPacket(std::size_t pos, std::size_t end, RecordKind kind);
  Outcome TryTransfer(std::size_t pos);

  void DecodeSirf();
  void DecodeGarmin();
  std::size_t Check(bool report);
  std::size_t CheckHeader(bool report);
  void OrderChecks();
  void CloseBlockIfOpen(std::size_t offset);
  void Emit();
  std::size_t Resync(std::size_t pos);

 public:
  std::size_t HeaderAtStart();

 private:
  Outcome Fail(Outcome outcome, const char* format, ...) noexcept
      __attribute__((format(printf, 3, 4)));
  void Report(std::size_t offset, std::size_t skipped, const char* format, ...) noexcept
      __attribute__((format(printf, 4, 5)));

  std::size_t Remaining(std::size_t pos) const noexcept { return file_.size() - pos; }
  const char* Noun() const noexcept { return mode_ == Mode::kSurvey ? "record" : "frame"; }

  std::span<const std::uint8_t> file_;
  RecordVisitor& visitor_;
  Mode mode_;
  Record record_;
  std::array<std::uint8_t, kSirfMaxPayloadLength> payload_{};
  std::array<std::uint8_t, kGarminMaxDataLength> data_{};
  std::array<char, kTextSize> reason_{};        // why the latest attempt failed
  std::array<char, kTextSize> transferNote_{};  // why a transfer record is not a whole packet
  std::array<char, kTextSize> text_{};
  std::size_t problems_ = 0;
  bool quiet_ = false;

  // Order within a survey data file.
  bool sawRecord_ = false;
  bool sawHeader_ = false;
  bool transferSection_ = false;  // after the header, until anything but a transfer record
  Family blockFamily_ = Family::kNone;
  std::size_t blockStart_ = 0;
};

Outcome Walker::Fail(Outcome outcome, const char* format, ...) noexcept {
  if (quiet_) return outcome;  // searching for the next record: nobody reads the reason
  va_list args;
  va_start(args, format);
  std::vsnprintf(reason_.data(), reason_.size(), format, args);
  va_end(args);
  return outcome;
}

void Walker::Report(std::size_t offset, std::size_t skipped, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  std::vsnprintf(text_.data(), text_.size(), format, args);
  va_end(args);
  ++problems_;
  visitor_.OnProblem(Problem{offset, skipped, std::string_view(text_.data())});
}

Outcome Walker::TryAt(std::size_t pos, bool strict) {
  const std::uint8_t first = file_[pos];
  if (quiet_ && first != kControlRecordMark && first != kSirfStart1 && first != kDle) {
    return Outcome::kBroken;
  }
  record_ = Record{};
  record_.offset = pos;
  Outcome o = Outcome::kBroken;
  const std::uint8_t b = file_[pos];
  if (mode_ == Mode::kSurvey) {
    if (b == kControlRecordMark) {
      o = TryControl(pos);
    } else if (b == kSirfStart1) {
      o = TrySirf(pos);
    } else if (b == kDle) {
      o = TryGarminAt(pos);
    } else {
      o = Fail(Outcome::kBroken,
               "byte %02X belongs to no record: expected 01 (control record), A0 A2 (SiRF "
               "record) or 10 (Garmin record)",
               b);
    }
  } else if (mode_ == Mode::kSirfStream) {
    o = b == kSirfStart1
            ? TrySirf(pos)
            : Fail(Outcome::kBroken,
                   "byte %02X belongs to no frame: expected the start sequence A0 A2", b);
  } else {
    o = b == kDle ? TryGarminPacket(pos, file_.size(), RecordKind::kGarmin)
                  : Fail(Outcome::kBroken,
                         "byte %02X belongs to no packet: expected DLE (10) opening a packet", b);
  }
  if (o == Outcome::kRecord) {
    record_.bytes = file_.subspan(pos, record_.length);
    if (strict && Check(false) != 0) {
      return Fail(Outcome::kBroken, "record does not check out");
    }
  }
  return o;
}

Outcome Walker::TryControl(std::size_t pos) {
  const std::size_t avail = Remaining(pos);
  if (avail < 4) {
    return Fail(Outcome::kTruncated,
                "the file ends inside the 4-byte frame of a control record (01, type, "
                "complement, length): %zu bytes remain",
                avail);
  }
  const std::uint8_t* p = file_.data() + pos;
  const std::uint8_t type = p[1];
  std::size_t total = 0;
  RecordKind kind = RecordKind::kHeader;
  if (type == kHeaderType) {
    total = kHeaderRecordLength;
  } else if (type == kFeatureType) {
    kind = RecordKind::kFeature;
    total = p[3] + std::size_t{6} == kFeatureStartRecordLength ? kFeatureStartRecordLength
                                                               : kFeatureOtherRecordLength;
  } else if (type == kAttributeType) {
    kind = RecordKind::kAttribute;
    total = kAttributeRecordLength;
  } else {
    return Fail(Outcome::kBroken,
                "expected a control record of type 0C (header), 0E (feature) or 10 "
                "(attribute) after 01, found type %02X",
                type);
  }
  if (p[2] != static_cast<std::uint8_t>(0xFF - type)) {
    return Fail(Outcome::kBroken,
                "expected the complement %02X of record type %02X at offset %zu, found %02X",
                0xFF - type, type, pos + 2, p[2]);
  }
  if (p[3] + std::size_t{6} != total) {
    return Fail(Outcome::kBroken,
                "expected body length %02X for a %s record at offset %zu, found %02X",
                static_cast<unsigned>(total - 6), KindName(kind).data(), pos + 3, p[3]);
  }
  if (avail < total) {
    return Fail(Outcome::kTruncated,
                "the file ends inside a %s record: it needs %zu bytes, %zu remain",
                KindName(kind).data(), total, avail);
  }
  if (p[total - 2] != 0 || p[total - 1] != 0) {
    return Fail(Outcome::kBroken,
                "expected the terminator 00 00 of a %s record at offset %zu, found %02X %02X",
                KindName(kind).data(), pos + total - 2, p[total - 2], p[total - 1]);
  }
  record_.kind = kind;
  record_.length = total;
  if (kind == RecordKind::kHeader) {
    record_.header.interval = p[16];
    record_.header.altAnt10 = ReadLeU16(p + 25);  // the one field stored low byte first
    record_.header.gravCont = p[29];
  } else if (kind == RecordKind::kFeature) {
    FeatureFields& f = record_.feature;
    f.acao = p[4];
    f.contador = ReadBeU16(p + 5);
    f.start = total == kFeatureStartRecordLength;
    if (f.start) {
      f.altura = ReadBeU16(p + 7);
      std::copy_n(p + 9, kNameFieldLength, f.feicao.begin());
    }
  } else {
    AttributeFields& a = record_.attribute;
    a.contador = ReadBeU16(p + 5);
    std::copy_n(p + 9, kNameFieldLength, a.atributo.begin());
    std::copy_n(p + 25, kNameFieldLength, a.valor.begin());
  }
  return Outcome::kRecord;
}

Outcome Walker::TrySirf(std::size_t pos) {
  const std::size_t avail = Remaining(pos);
  const std::uint8_t* p = file_.data() + pos;
  if (avail < 2) {
    return Fail(Outcome::kTruncated, "the file ends after A0, the first byte of a SiRF start");
  }
  if (p[1] != kSirfStart2) {
    return Fail(Outcome::kBroken, "expected A2 after A0 (SiRF start sequence), found %02X", p[1]);
  }
  if (avail < 4) {
    return Fail(Outcome::kTruncated,
                "the file ends inside the payload length of a SiRF %s: %zu bytes remain", Noun(),
                avail);
  }
  const std::size_t n = ReadBeU16(p + 2);
  if (n == 0 || n > kSirfMaxPayloadLength) {
    return Fail(Outcome::kBroken, "expected a SiRF payload length of 1 to %zu, found %zu",
                kSirfMaxPayloadLength, n);
  }
  const std::size_t total = n + kSirfRecordOverhead;
  if (avail < total) {
    return Fail(Outcome::kTruncated,
                "the file ends inside a SiRF %s of %zu payload bytes: it needs %zu bytes, %zu "
                "remain",
                Noun(), n, total, avail);
  }
  if (p[6 + n] != kSirfEnd1 || p[7 + n] != kSirfEnd2) {
    return Fail(Outcome::kBroken,
                "expected the end sequence B0 B3 of a SiRF %s of %zu payload bytes at offset %zu, "
                "found %02X %02X",
                Noun(), n, pos + 6 + n, p[6 + n], p[7 + n]);
  }

  // Plain or scrambled: the identifier says, since scrambled identifiers of recorded messages
  // never equal a plain one. A stranger identifier is settled by whichever checksum holds.
  const std::uint8_t storedId = p[4];
  const std::uint16_t storedChecksum = ReadBeU16(p + 4 + n);
  bool scrambled = false;
  if (mode_ == Mode::kSurvey && !IsRecordedSirf(storedId)) {
    if (IsRecordedSirf(UnscrambleId(storedId))) {
      scrambled = true;
    } else {
      std::uint32_t plainSum = 0, scrambledSum = UnscrambleId(storedId);
      for (std::size_t i = 0; i < n; ++i) plainSum += p[4 + i];
      for (std::size_t i = 1; i < n; ++i) scrambledSum += p[4 + i] ^ kScrambleMask;
      const auto scrambledChecksum =
          static_cast<std::uint16_t>(storedChecksum ^ (kScrambleMask << 8));
      scrambled = (plainSum & kSirfChecksumMask) != storedChecksum &&
                  (scrambledSum & kSirfChecksumMask) == scrambledChecksum;
    }
  }
  const std::uint8_t mask = scrambled ? kScrambleMask : 0;
  payload_[0] = scrambled ? UnscrambleId(storedId) : storedId;
  std::uint32_t sum = payload_[0];
  for (std::size_t i = 1; i < n; ++i) {
    payload_[i] = p[4 + i] ^ mask;
    sum += payload_[i];
  }
  SirfFields& s = record_.sirf;
  s.id = payload_[0];
  s.scrambled = scrambled;
  s.payloadLength = static_cast<std::uint16_t>(n);
  s.checksum = static_cast<std::uint16_t>(((p[4 + n] ^ mask) << 8) | p[5 + n]);
  s.computedChecksum = static_cast<std::uint16_t>(sum & kSirfChecksumMask);
  // As the decoder: the plain sum, which some receivers send, is taken too.
  s.checksumOk = bytes::SirfChecksumMatches(sum, s.checksum);
  s.payload = std::span<const std::uint8_t>(payload_.data(), n);
  record_.kind = RecordKind::kSirf;
  record_.length = total;
  DecodeSirf();
  return Outcome::kRecord;
}

void Walker::DecodeSirf() {
  SirfFields& s = record_.sirf;
  const std::uint8_t* q = payload_.data();
  const std::size_t n = s.payloadLength;
  if (s.id == kSirfMessage2 && n >= kMessage2MinLength) {
    // Message 2, offsets from the identifier byte.
    SirfNavigation& v = s.navigation;
    v.x = ReadBeS32(q + 1);  // ECEF X, metres
    v.y = ReadBeS32(q + 5);
    v.z = ReadBeS32(q + 9);
    v.hdop5 = q[20];                   // HDOP x 5
    v.week = ReadBeU16(q + 22);        // GPS week
    v.timeOfWeek = ReadBeU32(q + 24);  // hundredths of a second
    v.satellitesInFix = q[28];
    const std::size_t room = std::min<std::size_t>(n - 29, v.satellites.size());
    v.listed = static_cast<std::uint8_t>(std::min<std::size_t>(v.satellitesInFix, room));
    std::copy_n(q + 29, v.listed, v.satellites.begin());
    s.hasNavigation = true;
  } else if (s.id == kSirfMessage28 && n >= kMessage28MinLength) {
    // Message 28, offsets from the identifier byte.
    SirfMeasurement& m = s.measurement;
    m.channel = q[1];
    m.timeTag = ReadBeU32(q + 2);  // milliseconds
    m.satellite = q[6];
    std::copy_n(q + 7, 8, m.softwareTime.begin());   // GPS software time, as stored
    std::copy_n(q + 15, 8, m.pseudorange.begin());   // pseudorange, as stored
    std::copy_n(q + 27, 8, m.carrierPhase.begin());  // carrier phase, as stored
    std::copy_n(q + 38, 10, m.cn0.begin());          // C/N0, dB-Hz
    unsigned total = 0;
    for (const std::uint8_t c : m.cn0) total += c;
    m.meanCn0 = static_cast<float>(total) / 10.0F;
    s.hasMeasurement = true;
  }
}

Outcome Walker::TryGarminAt(std::size_t pos) {
  const std::size_t avail = Remaining(pos);
  if (avail >= kGarminTransferComplete.size() &&
      std::equal(kGarminTransferComplete.begin(), kGarminTransferComplete.end(),
                 file_.begin() + static_cast<std::ptrdiff_t>(pos))) {
    return TryGarminPacket(pos, pos + kGarminTransferComplete.size(),
                           RecordKind::kTransferComplete);
  }
  if (avail < 2) {
    return Fail(Outcome::kTruncated, "the file ends after DLE (10), the first byte of a packet");
  }
  const std::uint8_t id = file_[pos + 1];
  if (IsRecordedGarmin(id) || IsRecordedGarmin(UnscrambleId(id))) {
    const Outcome o = TryGarminRecord(pos);
    if (o == Outcome::kRecord || !transferSection_ || !IsRecordedGarmin(id)) return o;
    // A packet 51 or 52 the receiver sent during the record transfer is a transfer record.
    std::array<char, kTextSize> first = reason_;
    const Outcome t = TryTransfer(pos);
    if (t == Outcome::kRecord) return t;
    reason_ = first;
    return o;
  }
  if (transferSection_) return TryTransfer(pos);
  return Fail(Outcome::kBroken,
              "expected a Garmin raw-data record (identifier 33 or 34 plain, B3 or B4 "
              "scrambled), found identifier %02X",
              id);
}

Outcome Walker::TryGarminRecord(std::size_t pos) {
  const std::size_t avail = Remaining(pos);
  const std::uint8_t* p = file_.data() + pos;
  if (avail < 3) {
    return Fail(Outcome::kTruncated, "the file ends inside the first 3 bytes of a Garmin record");
  }
  const bool scrambled = !IsRecordedGarmin(p[1]);
  const std::uint8_t mask = scrambled ? kScrambleMask : 0;
  const std::uint8_t id = scrambled ? UnscrambleId(p[1]) : p[1];
  const std::uint8_t size = p[2];
  // The data field as the decoder stored it: a DLE right after a stored DLE is the doubling.
  std::size_t i = 3;
  std::size_t stored = 0;
  std::uint32_t sum = id + size;
  bool previousStoredDle = false;
  while (stored < size) {
    if (i >= avail) {
      return Fail(Outcome::kTruncated,
                  "the file ends inside the data of a Garmin packet %u record: %zu of %u data "
                  "bytes read",
                  id, stored, size);
    }
    const std::uint8_t b = p[i++] ^ mask;
    if (b == kDle && previousStoredDle) {
      previousStoredDle = false;
      continue;
    }
    data_[stored++] = b;
    sum += b;
    previousStoredDle = b == kDle;
  }
  // A last data byte 10 keeps its doubling when the receiver sent one: the filler is never 10.
  if (previousStoredDle && i < avail && (p[i] ^ mask) == kDle) ++i;
  if (avail - i < 4) {
    return Fail(Outcome::kTruncated,
                "the file ends after the data of a Garmin packet %u record: expected the filler "
                "byte, the checksum and DLE ETX (10 03)",
                id);
  }
  if (p[i + 2] != kDle || p[i + 3] != kEtx) {
    return Fail(Outcome::kBroken,
                "expected DLE ETX (10 03) at offset %zu, after the %u data bytes, filler and "
                "checksum of a Garmin packet %u record, found %02X %02X",
                pos + i + 2, size, id, p[i + 2], p[i + 3]);
  }
  GarminFields& g = record_.garmin;
  g.id = id;
  g.scrambled = scrambled;
  g.size = size;
  g.wireLength = static_cast<std::uint16_t>(i - 3);
  g.dataLength = size;
  g.checksum = p[i + 1];
  g.checksumOk = ((sum + g.checksum) & 0xFF) == 0;
  g.data = std::span<const std::uint8_t>(data_.data(), size);
  record_.kind = RecordKind::kGarmin;
  record_.length = i + 4;
  DecodeGarmin();
  return Outcome::kRecord;
}

// A packet as the Garmin protocol sends it: size, data and checksum each with a DLE doubled.
// `end` is the end of the file, or of a transfer record that must hold exactly one packet.
Outcome Walker::TryGarminPacket(std::size_t pos, std::size_t end, RecordKind kind) {
  const std::uint8_t* p = file_.data();
  const bool inRecord = end != file_.size();
  std::size_t i = pos + 1;
  auto ranOut = [&](const char* where) {
    if (inRecord) return Fail(Outcome::kBroken, "the record ends inside the packet's %s", where);
    return Fail(Outcome::kTruncated, "the file ends inside the %s of a Garmin packet", where);
  };
  // Reads one byte of a field in which the protocol doubles DLE.
  enum class Got { kByte, kEnd, kLoneDle };
  auto next = [&](std::uint8_t& b) {
    if (i >= end) return Got::kEnd;
    b = p[i++];
    if (b != kDle) return Got::kByte;
    if (i >= end) return Got::kEnd;
    if (p[i] != kDle) return Got::kLoneDle;
    ++i;
    return Got::kByte;
  };
  auto failed = [&](Got got, const char* where) {
    if (got == Got::kEnd) return ranOut(where);
    return Fail(Outcome::kBroken,
                "expected the doubled DLE (10 10) that stands for a byte 10 in the %s at offset "
                "%zu, found 10 %02X",
                where, i - 1, p[i]);
  };
  if (i >= end) return ranOut("identifier");
  const std::uint8_t id = p[i++];
  if (id == kDle || id == kEtx) {
    return Fail(Outcome::kBroken,
                "expected a Garmin packet identifier after DLE (10), found %02X, which no packet "
                "has",
                id);
  }
  std::uint8_t size = 0;
  Got got = next(size);
  if (got != Got::kByte) return failed(got, "size");
  std::uint32_t sum = id + size;
  const std::size_t dataStart = i;
  for (std::size_t k = 0; k < size; ++k) {
    got = next(data_[k]);
    if (got != Got::kByte) return failed(got, "data");
    sum += data_[k];
  }
  const std::size_t dataEnd = i;
  std::uint8_t checksum = 0;
  got = next(checksum);
  if (got != Got::kByte) return failed(got, "checksum");
  if (end - i < 2) return ranOut("closing DLE ETX");
  if (p[i] != kDle || p[i + 1] != kEtx) {
    return Fail(Outcome::kBroken,
                "expected DLE ETX (10 03) at offset %zu after the %u data bytes and checksum of "
                "a Garmin packet %u, found %02X %02X",
                i, size, id, p[i], p[i + 1]);
  }
  i += 2;
  if (inRecord && i != end) {
    return Fail(Outcome::kBroken, "%zu bytes follow the packet's DLE ETX", end - i);
  }
  GarminFields& g = record_.garmin;
  g.id = id;
  g.size = size;
  g.wireLength = static_cast<std::uint16_t>(dataEnd - dataStart);
  g.dataLength = size;
  g.checksum = checksum;
  g.checksumOk = ((sum + checksum) & 0xFF) == 0;
  g.data = std::span<const std::uint8_t>(data_.data(), size);
  record_.kind = kind;
  record_.length = i - pos;
  DecodeGarmin();
  return Outcome::kRecord;
}

// A transfer record is a reply cut at the end of its packet, as the writer found it: the first
// DLE ETX that is not a doubled DLE followed by 03. Whether those bytes make one whole packet is
// checked afterwards. Files of earlier versions cut every reply at its first DLE ETX, even one
// inside the data: such a record is read as it was written when the packet's own end gives no
// whole packet.
Outcome Walker::TryTransfer(std::size_t pos) {
  const std::span<const std::uint8_t> window =
      file_.subspan(pos, std::min(Remaining(pos), kTransferReplySearchLength));
  std::size_t cut = GarminPacketLength(window);
  std::size_t firstCut = 0;
  for (std::size_t k = 0; k + 1 < window.size(); ++k) {
    if (window[k] == kDle && window[k + 1] == kEtx) {
      firstCut = k + 2;
      break;
    }
  }
  Outcome o = Outcome::kBroken;
  if (cut != 0) o = TryGarminPacket(pos, pos + cut, RecordKind::kTransfer);
  if (o != Outcome::kRecord && firstCut != 0 && firstCut != cut) {
    cut = firstCut;
    o = TryGarminPacket(pos, pos + cut, RecordKind::kTransfer);
  }
  if (cut == 0) {
    if (Remaining(pos) < kTransferReplySearchLength) {
      return Fail(Outcome::kTruncated,
                  "the file ends inside a Garmin transfer record: no DLE ETX (10 03) follows");
    }
    return Fail(Outcome::kBroken,
                "expected the DLE ETX (10 03) that ends a Garmin transfer record within %zu "
                "bytes",
                kTransferReplySearchLength);
  }
  if (o != Outcome::kRecord) {
    transferNote_ = reason_;
    record_.garmin = GarminFields{};
    record_.garmin.complete = false;
    record_.garmin.id = cut > 2 ? file_[pos + 1] : 0;
    record_.kind = RecordKind::kTransfer;
  }
  record_.length = cut;
  return Outcome::kRecord;
}

void Walker::DecodeGarmin() {
  GarminFields& g = record_.garmin;
  const std::uint8_t* d = data_.data();
  if (record_.kind == RecordKind::kTransferComplete) return;
  if (g.id == kGarminPacket51 && g.dataLength >= kPacket51MinLength) {
    // Packet 51, offsets within the data, little-endian.
    GarminPvt& v = g.pvt;
    v.altitude = ReadLeF32(d + 0);  // metres above the ellipsoid
    v.epe = ReadLeF32(d + 4);
    v.eph = ReadLeF32(d + 8);
    v.epv = ReadLeF32(d + 12);
    v.fixType = static_cast<std::int16_t>(ReadLeU16(d + 16));
    v.timeOfWeek = ReadLeF64(d + 18);  // seconds
    v.latitude = ReadLeF64(d + 26);    // radians
    v.longitude = ReadLeF64(d + 34);   // radians
    v.eastVelocity = ReadLeF32(d + 42);
    v.northVelocity = ReadLeF32(d + 46);
    v.upVelocity = ReadLeF32(d + 50);
    v.mslHeight = ReadLeF32(d + 54);
    v.leapSeconds = static_cast<std::int16_t>(ReadLeU16(d + 58));
    v.days = static_cast<std::int32_t>(ReadLeU32(d + 60));
    g.hasPvt = true;
  } else if (g.id == kGarminPacket52 && g.dataLength >= kPacket52MinLength) {
    // Packet 52: week at 8, then 12 entries of 18 bytes from 10.
    GarminMeasurement& m = g.measurement;
    m.week = static_cast<std::int16_t>(ReadLeU16(d + 8));
    for (std::size_t e = 0; e < m.satellites.size(); ++e) {
      const std::uint8_t* entry = d + 10 + e * kPacket52EntryLength;
      m.satellites[e].snr = entry[15];
      m.satellites[e].number = static_cast<std::int8_t>(entry[16]);
    }
    g.hasMeasurement = true;
  }
}

std::size_t Walker::CheckHeader(bool report) {
  static constexpr struct {
    std::size_t offset;
    std::string_view bytes;
    const char* legend;
  } kFixed[] = {
      {4, "num.serial", "\"num.serial\""},   {14, std::string_view("\0\0", 2), "00 00"},
      {17, "PcktDGPS", "\"PcktDGPS\""},      {27, std::string_view("\x02\x01", 2), "02 01"},
      {30, std::string_view("\0", 1), "00"}, {31, "PcktDGPS", "\"PcktDGPS\""},
  };
  const std::uint8_t* p = record_.bytes.data();
  std::size_t issues = 0;
  for (const auto& f : kFixed) {
    if (std::memcmp(p + f.offset, f.bytes.data(), f.bytes.size()) != 0) {
      ++issues;
      if (report) {
        Report(record_.offset + f.offset, 0, "header record: expected %s at offset %zu", f.legend,
               record_.offset + f.offset);
      }
    }
  }
  const auto notSpace = std::find_if(p + 39, p + 150, [](std::uint8_t b) { return b != 0x20; });
  if (notSpace != p + 150) {
    ++issues;
    if (report) {
      const auto at = static_cast<std::size_t>(notSpace - p);
      Report(record_.offset + at, 0,
             "header record: expected spaces (20) from offset %zu to %zu, found %02X at %zu",
             record_.offset + 39, record_.offset + 149, *notSpace, record_.offset + at);
    }
  }
  const std::uint8_t interval = record_.header.interval;
  if (std::find(kAcceptedIntervals.begin(), kAcceptedIntervals.end(), interval) ==
      kAcceptedIntervals.end()) {
    ++issues;
    if (report) {
      Report(record_.offset + 16, 0,
             "header record: recording interval %u s is not one of 1, 2, 3, 4, 5, 6, 10", interval);
    }
  }
  return issues;
}

// Faults of a record whose frame holds together: reported when `report`, counted always.
std::size_t Walker::Check(bool report) {
  const std::size_t at = record_.offset;
  std::size_t issues = 0;
  auto issue = [&](const char* format, auto... args) {
    ++issues;
    if (report) Report(at, 0, format, args...);
  };
  switch (record_.kind) {
    case RecordKind::kHeader:
      issues += CheckHeader(report);
      break;
    case RecordKind::kFeature: {
      const FeatureFields& f = record_.feature;
      // The short form may carry a low byte of 5, 9 or 17 (Acao 261 is no start), but only a
      // start takes the long form.
      if (f.start && !IsFeatureStart(f.acao)) {
        issue("feature record: the long form belongs to a start (Acao 5, 9 or 17), but Acao is %u",
              f.acao);
      }
      break;
    }
    case RecordKind::kAttribute: {
      const std::uint8_t* p = record_.bytes.data();
      if (p[4] != 0 || p[7] != 0 || p[8] != 0) {
        issue("attribute record: expected 00 at offsets 4, 7 and 8, found %02X %02X %02X", p[4],
              p[7], p[8]);
      }
      break;
    }
    case RecordKind::kSirf: {
      const SirfFields& s = record_.sirf;
      if (!s.checksumOk) {
        issue("SiRF message %u: stored checksum %04X, but the payload sums to %04X", s.id,
              s.checksum, s.computedChecksum);
      }
      if (mode_ == Mode::kSurvey && !IsRecordedSirf(s.id)) {
        issue("SiRF message %u is never recorded: expected 2, 7 or 28", s.id);
      }
      if (s.id == kSirfMessage2 && !s.hasNavigation) {
        issue("SiRF message 2 of %u payload bytes is too short for its fields (at least %zu)",
              s.payloadLength, kMessage2MinLength);
      }
      if (s.id == kSirfMessage28 && !s.hasMeasurement) {
        issue("SiRF message 28 of %u payload bytes is too short for its fields (at least %zu)",
              s.payloadLength, kMessage28MinLength);
      }
      break;
    }
    case RecordKind::kGarmin:
    case RecordKind::kTransfer: {
      const GarminFields& g = record_.garmin;
      if (!g.complete) {
        issue("Garmin transfer record of %zu bytes is not one whole packet: %s", record_.length,
              transferNote_.data());
        break;
      }
      if (!g.checksumOk) {
        issue(
            "Garmin packet %u: stored checksum %02X does not bring the sum of identifier, "
            "size and data to 0",
            g.id, g.checksum);
      }
      if (g.id == kGarminPacket51 && !g.hasPvt && record_.kind == RecordKind::kGarmin) {
        issue("Garmin packet 51 of %u data bytes is too short for its fields (%zu)", g.dataLength,
              kPacket51MinLength);
      }
      if (g.id == kGarminPacket52 && !g.hasMeasurement && record_.kind == RecordKind::kGarmin) {
        issue("Garmin packet 52 of %u data bytes is too short for its fields (%zu)", g.dataLength,
              kPacket52MinLength);
      }
      break;
    }
    case RecordKind::kTransferComplete:
      break;
  }
  return issues;
}

void Walker::CloseBlockIfOpen(std::size_t offset) {
  if (blockFamily_ == Family::kNone) return;
  Report(offset, 0,
         "the raw-data block from offset %zu ends at offset %zu without its closing %s: the "
         "block was cut short",
         blockStart_, offset, blockFamily_ == Family::kSirf ? "message 7" : "packet 51");
  blockFamily_ = Family::kNone;
}

// Order within a survey data file: header first; transfer records and the transfer-complete
// packet right after it; raw-data blocks whole, each closed before any other record.
void Walker::OrderChecks() {
  const RecordKind kind = record_.kind;
  const std::size_t at = record_.offset;
  if (!sawRecord_ && kind != RecordKind::kHeader) {
    Report(at, 0, "the file does not begin with a header record: expected 01 0C F3 92");
  }
  if (kind == RecordKind::kHeader && sawHeader_) {
    Report(at, 0, "a second header record: a file holds one, at its start");
  }
  if (kind == RecordKind::kTransferComplete && !transferSection_) {
    Report(at, 0,
           "a transfer-complete packet belongs right after the header and the transfer records");
  }

  Family family = Family::kNone;
  if (kind == RecordKind::kSirf) family = Family::kSirf;
  if (kind == RecordKind::kGarmin) family = Family::kGarmin;
  if (family != blockFamily_) CloseBlockIfOpen(at);
  if (family == Family::kNone) return;
  if (blockFamily_ == Family::kNone) {
    blockFamily_ = family;
    blockStart_ = at;
  }
  // A SiRF block normally closes at the message 7 after its message 28s, but it may hold an
  // earlier message 7 (gathering began between the measurements and the clock status of an
  // epoch) and may hold no message 28 at all (after a block dropped for overflow): a run of SiRF
  // records is whole when it ends with a message 7.
  if (family == Family::kSirf) {
    if (record_.sirf.id == kSirfMessage7) blockFamily_ = Family::kNone;
  } else if (record_.garmin.id == kGarminPacket51) {
    blockFamily_ = Family::kNone;
  }
}

void Walker::Emit() {
  if (mode_ == Mode::kSurvey) OrderChecks();
  visitor_.OnRecord(record_);
  Check(true);
  sawRecord_ = true;
  if (record_.kind == RecordKind::kHeader && !sawHeader_) {
    sawHeader_ = true;
    transferSection_ = true;
  } else if (record_.kind != RecordKind::kTransfer) {
    transferSection_ = false;
  }
}

// Bytes searched between two OnPassing calls.
constexpr std::size_t kPassingStep = std::size_t{1} << 20;

// Reports what failed at `pos`; returns the next position where a record checks out.
std::size_t Walker::Resync(std::size_t pos) {
  const std::array<char, kTextSize> why = reason_;
  std::size_t q = pos + 1;
  quiet_ = true;
  std::size_t told = q;
  while (q < file_.size() && TryAt(q, true) != Outcome::kRecord) {
    if (++q - told >= kPassingStep) visitor_.OnPassing(told = q);
  }
  quiet_ = false;
  if (q < file_.size()) {
    Report(pos, q - pos, "%s; %zu bytes skipped, reading goes on at offset %zu", why.data(),
           q - pos, q);
  } else {
    Report(pos, q - pos, "%s; %zu bytes skipped up to the end of the file", why.data(), q - pos);
  }
  return q;
}

std::size_t Walker::ReadSurvey() {
  if (file_.empty()) {
    Report(0, 0, "the file is empty: expected a header record of %zu bytes", kHeaderRecordLength);
    return problems_;
  }
  std::size_t pos = 0;
  while (pos < file_.size()) {
    if (TryAt(pos, false) == Outcome::kRecord) {
      Emit();
      pos += record_.length;
    } else {
      pos = Resync(pos);
    }
  }
  CloseBlockIfOpen(file_.size());
  return problems_;
}

// The header of a raw-stream file; returns where the GPS bytes begin.
std::size_t Walker::HeaderAtStart() {
  const Mode mode = mode_;
  mode_ = Mode::kSurvey;
  record_ = Record{};
  const bool header = !file_.empty() && file_[0] == kControlRecordMark &&
                      TryControl(0) == Outcome::kRecord && record_.kind == RecordKind::kHeader;
  if (header) record_.bytes = file_.first(record_.length);
  mode_ = mode;
  return header ? kHeaderRecordLength : 0;
}

std::size_t Walker::ReadStream() {
  const std::size_t start = HeaderAtStart();
  if (start != 0) {
    visitor_.OnRecord(record_);
    const Mode mode = mode_;
    mode_ = Mode::kSurvey;
    CheckHeader(true);
    mode_ = mode;
  } else {
    Report(0, 0, "expected the %zu-byte header record at the start of the raw-stream file",
           kHeaderRecordLength);
  }
  std::size_t pos = start;
  while (pos < file_.size()) {
    if (TryAt(pos, false) == Outcome::kRecord) {
      visitor_.OnRecord(record_);
      Check(true);
      pos += record_.length;
    } else {
      pos = Resync(pos);
    }
  }
  return problems_;
}

std::size_t Walker::CountFrames(std::size_t from, std::size_t to, std::size_t enough) {
  std::size_t frames = 0;
  std::size_t pos = from;
  quiet_ = true;
  while (pos < to && frames < enough) {
    if (TryAt(pos, true) == Outcome::kRecord) {
      ++frames;
      pos += record_.length;
    } else {
      ++pos;
    }
  }
  return frames;
}

}  // namespace

std::string_view KindName(RecordKind kind) noexcept {
  switch (kind) {
    case RecordKind::kHeader:
      return "header";
    case RecordKind::kFeature:
      return "feature";
    case RecordKind::kAttribute:
      return "attribute";
    case RecordKind::kSirf:
      return "sirf";
    case RecordKind::kGarmin:
      return "garmin";
    case RecordKind::kTransfer:
      return "transfer";
    case RecordKind::kTransferComplete:
      return "transfer-complete";
  }
  return "unknown";
}

std::size_t ReadSurveyDataFile(std::span<const std::uint8_t> file, RecordVisitor& visitor) {
  Walker walker(file, visitor, Mode::kSurvey);
  return walker.ReadSurvey();
}

std::size_t ReadRawStreamFile(std::span<const std::uint8_t> file, StreamFamily family,
                              RecordVisitor& visitor) {
  Walker walker(file, visitor,
                family == StreamFamily::kGarmin ? Mode::kGarminStream : Mode::kSirfStream);
  return walker.ReadStream();
}

StreamFamily DetectStreamFamily(std::span<const std::uint8_t> file) noexcept {
  NullVisitor none;
  Walker sirf(file, none, Mode::kSirfStream);
  Walker garmin(file, none, Mode::kGarminStream);
  const std::size_t start = sirf.HeaderAtStart();
  const std::size_t end = std::min(file.size(), start + kDetectWindow);
  const std::size_t sirfFrames = sirf.CountFrames(start, end);
  const std::size_t garminFrames = garmin.CountFrames(start, end);
  return garminFrames > sirfFrames ? StreamFamily::kGarmin : StreamFamily::kSirf;
}

bool HoldsFrame(std::span<const std::uint8_t> first, StreamFamily family) noexcept {
  NullVisitor none;
  Walker walker(first, none,
                family == StreamFamily::kGarmin ? Mode::kGarminStream : Mode::kSirfStream);
  const std::size_t start = walker.HeaderAtStart();
  const std::size_t end = std::min(first.size(), start + kRecognitionWindow);
  return walker.CountFrames(start, end, 1) != 0;
}

bool LooksRecorded(std::span<const std::uint8_t> first) noexcept {
  NullVisitor none;
  Walker survey(first, none, Mode::kSurvey);
  if (survey.HeaderAtStart() != 0) return true;
  // Survey records first (scrambled raw data included), then the bare frames of a capture.
  if (survey.CountFrames(0, std::min(first.size(), kRecognitionWindow), 1) != 0) return true;
  return HoldsFrame(first, StreamFamily::kSirf) || HoldsFrame(first, StreamFamily::kGarmin);
}

std::string NameText(const NameField& field) {
  std::size_t n = field.size();
  while (n > 0 && field[n - 1] == 0x20) --n;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = field[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

}  // namespace kvora::recording
