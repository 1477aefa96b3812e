// A DecoderServices that records everything the decoders send out, for tests, fuzz targets and
// benchmarks. Strings are copied at once: the decoders' buffers are only valid during the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "state/decoder_services.hpp"

namespace kvora::testing {

inline std::u16string CopyWide(const char16_t* s) {
  return s == nullptr ? std::u16string() : std::u16string(s);
}

struct SirfRecord {
  state::SirfEvent values;  ///< SN pointer cleared; the text is in `sn`
  std::u16string sn;
};
struct GarminRecord {
  state::GarminEvent values;
  std::u16string sn;
};
struct ComandoBRecord {
  std::int32_t numSat;
  std::u16string ids, sint, azim, elev;
};
struct MessageBoxRecord {
  std::u16string text, caption;
};

/// Events in the order they were fired.
using EventRecord = std::variant<SirfRecord, GarminRecord, ComandoBRecord>;

class RecordingServices : public state::DecoderServices {
 public:
  std::vector<EventRecord> events;
  std::vector<std::uint8_t> dataFile;
  std::vector<std::uint8_t> rawStream;
  std::string echoFile;
  std::vector<MessageBoxRecord> messageBoxes;
  /// Bytes the survey data file can still take; models a full disk when small.
  std::size_t dataFileRoom = SIZE_MAX;
  /// When false, events are counted but not stored (benchmarks, fuzzing).
  bool keepEvents = true;
  std::size_t eventCount = 0;

  void FireComandoB(const state::ComandoBEvent& e) override {
    ++eventCount;
    if (!keepEvents) return;
    events.emplace_back(ComandoBRecord{e.NumSat, CopyWide(e.IDs), CopyWide(e.Sint),
                                       CopyWide(e.Azim), CopyWide(e.Elev)});
  }
  void FireGarmin(const state::GarminEvent& e) override {
    ++eventCount;
    if (!keepEvents) return;
    GarminRecord r{e, CopyWide(e.SN)};
    r.values.SN = nullptr;
    events.emplace_back(std::move(r));
  }
  void FireSirf(const state::SirfEvent& e) override {
    ++eventCount;
    if (!keepEvents) return;
    SirfRecord r{e, CopyWide(e.SN)};
    r.values.SN = nullptr;
    events.emplace_back(std::move(r));
  }
  std::size_t WriteDataFile(const std::uint8_t* bytes, std::size_t count) override {
    const std::size_t taken = count < dataFileRoom ? count : dataFileRoom;
    dataFileRoom -= taken;
    if (keepEvents) dataFile.insert(dataFile.end(), bytes, bytes + taken);
    return taken;
  }
  void WriteRawStream(const std::uint8_t* bytes, std::size_t count) override {
    if (keepEvents) rawStream.insert(rawStream.end(), bytes, bytes + count);
  }
  void WriteEchoFile(const char* bytes, std::size_t count) override {
    if (keepEvents) echoFile.append(bytes, count);
  }
  void ShowMessageBox(const char16_t* text, const char16_t* caption) override {
    messageBoxes.push_back({CopyWide(text), CopyWide(caption)});
  }

  template <typename T>
  std::vector<T> Only() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (const T* p = std::get_if<T>(&e)) out.push_back(*p);
    return out;
  }
};

}  // namespace kvora::testing
