// Survey data files and base-station files from the simulator, made in model time: hours of a
// SiRF receiver in a second. The receiver model's own bytes (its encoders, apart from the
// control's) are framed here and stored as the control stores them, record by record, with the
// surveyor's feature records between the epochs; the truth is the model's trajectory.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "export/rinex/observations.hpp"
#include "export/rinex/rinex_writer.hpp"
#include "sim/file_writer.hpp"
#include "sim/simulator.hpp"
#include "tests/recording/sample_files.hpp"

namespace kvora::exporting::testing {

using Bytes = std::vector<std::uint8_t>;

/// A feature the surveyor records: started before the first epoch at or after `startS` (model
/// seconds), ended before the first epoch after `endS`.
struct Planned {
  double startS = 0, endS = 0;
  int startCode = 5;  ///< 5 point, 9 line, 17 area
  int counter = 1;
  int poleCm = 0;  ///< the feature's antenna height (Altura)
  std::u16string name;
};

/// What the receiver says over `durationS` seconds once the control has set it up, as
/// kvora-sim --to-file writes it.
inline Bytes ModelBytes(const sim::SimulatorSettings& settings, double durationS) {
  std::unique_ptr<sim::DeviceModel> model = sim::MakeModel(settings);
  sim::SetUpAsTheControlDoes(*model, settings.kind, 50);
  Bytes out;
  std::array<std::uint8_t, 4096> buffer{};
  const auto endMs = static_cast<std::int64_t>(durationS * 1000.0);
  for (std::int64_t t = sim::kFileStepMs; t <= endMs; t += sim::kFileStepMs) {
    for (;;) {
      const std::size_t n = model->Produce(t, buffer);
      out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      if (n < buffer.size()) break;
    }
  }
  return out;
}

/// The SiRF frames of a capture: payloads with the checksums they came with.
struct Frame {
  Bytes payload;
  std::uint16_t checksum = 0;
};
inline std::vector<Frame> Frames(const Bytes& b) {
  std::vector<Frame> out;
  for (std::size_t i = 0; i + 8 <= b.size();) {
    if (b[i] != 0xA0 || b[i + 1] != 0xA2) {
      ++i;
      continue;
    }
    const std::size_t n = static_cast<std::size_t>(b[i + 2]) << 8 | b[i + 3];
    if (n == 0 || i + 8 + n > b.size() || b[i + 6 + n] != 0xB0 || b[i + 7 + n] != 0xB3) {
      ++i;
      continue;
    }
    Frame f;
    f.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(i + 4),
                     b.begin() + static_cast<std::ptrdiff_t>(i + 4 + n));
    f.checksum = static_cast<std::uint16_t>(b[i + 4 + n] << 8 | b[i + 5 + n]);
    out.push_back(std::move(f));
    i += 8 + n;
  }
  return out;
}

/// A survey data file as the control records it in continuous mode (messages 28, 2 and 7 of
/// every epoch), plain, with `features` between the epochs.
inline Bytes SurveyFile(const sim::SimulatorSettings& settings, double durationS,
                        const std::vector<Planned>& features, int antennaCm = 200) {
  Bytes out = recording::samples::Header(1, antennaCm, 1);
  const std::int64_t startTowMs = settings.startGpsMs % sim::kMsPerWeek;
  std::vector<bool> started(features.size()), ended(features.size());
  std::vector<Bytes> epoch;
  double epochS = -1;
  auto flush = [&] {
    for (std::size_t k = 0; k < features.size(); ++k) {
      const Planned& p = features[k];
      if (started[k] && !ended[k] && epochS > p.endS) {
        recording::samples::Append(out,
                                   recording::samples::Feature(p.startCode + 1, p.counter, 0, u""));
        ended[k] = true;
      }
      if (!started[k] && epochS >= p.startS) {
        recording::samples::Append(
            out, recording::samples::Feature(p.startCode, p.counter, p.poleCm, p.name));
        started[k] = true;
      }
    }
    for (const Bytes& r : epoch) recording::samples::Append(out, r);
    epoch.clear();
  };
  for (const Frame& f : Frames(ModelBytes(settings, durationS))) {
    const std::uint8_t id = f.payload[0];
    if (id != recording::kSirfMessage2 && id != recording::kSirfMessage7 &&
        id != recording::kSirfMessage28) {
      continue;
    }
    Bytes record(f.payload.size() + recording::kSirfRecordOverhead);
    record.resize(recording::BuildSirfRecord(record, f.payload, f.checksum, true));
    epoch.push_back(std::move(record));
    if (id == recording::kSirfMessage2 && f.payload.size() >= 28) {
      const std::uint32_t tow100 = static_cast<std::uint32_t>(f.payload[24]) << 24 |
                                   static_cast<std::uint32_t>(f.payload[25]) << 16 |
                                   static_cast<std::uint32_t>(f.payload[26]) << 8 | f.payload[27];
      epochS = static_cast<double>(static_cast<std::int64_t>(tow100) * 10 - startTowMs) / 1000.0;
    }
    if (id == recording::kSirfMessage7) flush();
  }
  flush();
  for (std::size_t k = 0; k < features.size(); ++k) {
    if (started[k] && !ended[k]) {
      recording::samples::Append(
          out, recording::samples::Feature(features[k].startCode + 1, features[k].counter, 0, u""));
    }
  }
  return out;
}

/// A base station's RINEX observation file from a capture, as kvora-export rinex writes it.
inline std::string BaseRinex(const sim::SimulatorSettings& settings, double durationS,
                             int intervalS, bool v3 = false) {
  rinex::ConvertOptions c;
  c.interval = intervalS > 1 ? intervalS : 0;
  const rinex::Conversion conversion = rinex::Convert(ModelBytes(settings, durationS), c);
  rinex::WriteOptions w;
  w.version = v3 ? rinex::Version::k304 : rinex::Version::k211;
  w.marker = "BASE";
  w.program = "kvora-export";
  w.runDate = "20240515 120000 UTC";
  w.interval = rinex::NominalInterval(conversion, c);
  return rinex::WriteObservationFile(conversion, w);
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kvora::exporting::testing
