// The control state record: every setting, handle, buffer and latest value that the subsystems
// share, one per control, zero at creation. Members keep their order of declaration; the values
// that could have been process-wide (start-sequence detectors, pending flags, counters, the Garmin
// exchange buffer) live at the end, so that two controls in one process never disturb each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/kernel/calendar.hpp"
#include "platform/kernel/handle.hpp"

namespace kvora::state {

/// Values of the `TipoCoordComando_A` property.
enum CoordsComando_A : std::int32_t {
  COORDS_XYZ = 0,
  COORDS_LATLONG = 1,
  COORDS_UTM = 2,
};

// Buffer sizes. A tick reads at most one GPS and one echo buffer; at 38400 baud a receiver
// delivers about 384 bytes per 100 ms tick, so 10240 is ample.
inline constexpr std::size_t kRxBufferSize = 10240;
/// Three version-poll replies' worth of receiver chatter during set-up.
inline constexpr std::size_t kSetupBufferSize = 30240;
/// The largest SiRF payload the frame machine accepts.
inline constexpr std::size_t kMaxPayloadLength = 1024;
/// Room for one byte before the payload: control records are assembled from byte 0.
inline constexpr std::size_t kFrameBufferSize = 1 + kMaxPayloadLength;
inline constexpr std::size_t kEchoSentenceSize = 256;
/// One raw-data block; a block that would grow beyond it is dropped.
inline constexpr std::size_t kRawRecordBufferSize = 20000;
inline constexpr std::size_t kUsedSatellitesSize = 12;
inline constexpr std::size_t kPvtRecordSize = 64;
/// Satellites 0..39 and a terminating 0: the `SN` string of the events.
inline constexpr std::size_t kSignalTableSize = 41;
inline constexpr std::size_t kGarminReplyBufferSize = 272;
/// Consecutive empty polls the decoders take in silence: the next one reports a silent port
/// (about 2.1 s of the 100 ms timer).
inline constexpr std::int32_t kIdlePollLimit = 20;

struct ControlState {
  std::int32_t featureCount{};
  std::int32_t sensorType{};
  std::int32_t elevationMask{};
  std::int32_t soundSpeed{};
  std::int32_t draft{};
  std::int32_t echoDepth{};
  platform::Handle rawStreamFile{};
  platform::Handle dataFile{};
  platform::Handle echoFile{};
  std::uint32_t bytesRead{};
  std::int32_t rxPos{};
  std::array<std::uint8_t, kRxBufferSize> gpsRxBuffer{};
  std::array<std::uint8_t, kRxBufferSize> echoRxBuffer{};
  std::array<std::uint8_t, kSetupBufferSize> setupBuffer{};
  std::int32_t frameLength{};
  std::int32_t frameState{};
  std::int32_t echoMatchState{};
  std::int32_t payloadLength{};
  std::int32_t receivedChecksum{};
  std::int32_t computedChecksum{};
  platform::Handle gpsPort{};
  platform::Handle echoPort{};
  std::int32_t timerBusy{};
  std::array<std::uint8_t, kPvtRecordSize> pvtRecord{};
  std::uint8_t firmware231{};
  std::uint8_t receiverAccepted{};
  std::uint8_t plainRecording{};
  std::uint8_t continuousRecording{};
  std::uint8_t featureOpen{};
  std::array<std::uint8_t, kUsedSatellitesSize> usedSatellites{};
  std::array<std::uint8_t, kFrameBufferSize> frameBuffer{};
  std::array<char, kEchoSentenceSize> echoSentence{};
  std::uint32_t bytesWritten{};
  std::array<std::uint8_t, kRawRecordBufferSize> rawRecordBuffer{};
  std::int32_t rawRecordLength{};
  double datumDx{};
  double datumDy{};
  double datumDz{};
  double datumF{};
  double datumA{};
  std::array<std::uint16_t, kSignalTableSize> signalTable{};
  std::array<double, 3> rawPos{};
  double utmNorthing10{};
  double utmEasting10{};
  double previousNorthing10{};
  double previousEasting10{};
  double northingStep10{};
  double eastingStep10{};
  std::int32_t dop{};
  std::int32_t gpsWeek{};
  std::int32_t timeOfWeek{};
  std::int8_t satellitesInFix{};
  std::int32_t recordedBytes{};
  std::int8_t receiverStatus{};
  std::uint8_t fixTimeout{};
  std::uint8_t clockStatusSeen{};
  std::uint8_t navLibSeen{};
  std::int8_t messagesSinceFix{};
  std::int32_t idlePolls{};
  std::int32_t ticksSinceFix{};
  std::uint8_t newFix{};
  std::uint8_t recording{};
  std::uint8_t echoFileOpen{};
  std::int32_t recordInterval{};
  std::int32_t echoInterval{};
  std::uint8_t gpsActive{};
  std::uint8_t echoActive{};
  platform::SystemTime gpsTime{};
  std::int32_t coordType{};

  // Per-control decoder and link state.
  std::uint8_t navLibPending{};        ///< a message 28 was buffered since the last block closed
  std::int32_t garminStartDetector{};  ///< 0 or 1: a DLE was seen
  std::int32_t dataCount{};            ///< Garmin data bytes stored of the packet being read
  std::int32_t echoSentenceLength{};   ///< characters stored in echoSentence
  std::array<std::uint8_t, kGarminReplyBufferSize> garminReplyBuffer{};
  std::uint8_t garminTransferIdle{};  ///< no record transfer under way (set by IniciaArq)

  // The reported fix that set utmNorthing10 and utmEasting10, for the echo file. The steps
  // (northingStep10, eastingStep10) are then decimetres per second between it and the previous
  // reported fix.
  std::int32_t reportedTimeOfWeek{};  ///< its time of week, hundredths of a second
  double reportedHeight{};            ///< its height above the WGS 84 ellipsoid, metres
  std::uint8_t positionKnown{};       ///< a reported fix has given a position since Inicia
  /// Depths the echo sounder gave (a count that wraps): the host tells a depth's age by it.
  std::uint32_t soundings{};
};

/// Entries 0..39 to 1, entry 40 to 0: no signal value has arrived since the last fix.
inline void ResetSignalTable(ControlState& s) noexcept {
  for (std::size_t k = 0; k + 1 < kSignalTableSize; ++k) s.signalTable[k] = 1;
  s.signalTable[kSignalTableSize - 1] = 0;
}

/// Speed of sound the sounder is taken to measure with, m/s; `Inicia`'s default.
inline constexpr std::int32_t kSoundSpeedDefault = 1500;

/// The working defaults `Inicia` stores: the sensor type, the switches, intervals, handles and
/// latest values. The datum's ellipsoid (datumA, datumF) is kept.
/// Empty polls from now on that would only be counted: the one after them reports a silent port.
inline std::uint32_t QuietPolls(const ControlState& s) noexcept {
  return s.idlePolls >= kIdlePollLimit
             ? 0
             : static_cast<std::uint32_t>(std::int64_t{kIdlePollLimit} - s.idlePolls);
}

inline void SetWorkingDefaults(ControlState& s, std::int32_t sensorType) noexcept {
  s.sensorType = sensorType;
  s.soundSpeed = kSoundSpeedDefault;
  s.draft = 0;
  s.echoDepth = 0;
  s.gpsPort = 0;
  s.echoPort = 0;
  s.timerBusy = 0;
  s.firmware231 = 0;
  s.plainRecording = 0;
  s.continuousRecording = 0;
  s.featureOpen = 0;
  s.datumDx = 0.0;
  s.datumDy = 0.0;
  s.datumDz = 0.0;
  ResetSignalTable(s);
  s.utmNorthing10 = 0.0;
  s.utmEasting10 = 0.0;
  s.positionKnown = 0;
  s.recordedBytes = 0;
  s.recording = 0;
  s.echoFileOpen = 0;
  s.recordInterval = 1;
  s.echoInterval = 0;
  s.gpsActive = 0;
  s.echoActive = 0;
  s.coordType = COORDS_XYZ;
}

}  // namespace kvora::state
