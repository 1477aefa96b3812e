// A Garmin receiver in the Garmin binary protocol at 9600 baud: position-velocity-time
// (packet 51) and receiver measurement (packet 52) packets once a second on its own, and the
// record transfer that command 93 starts.
#pragma once

#include <array>
#include <cstdint>

#include "sim/device_model.hpp"
#include "sim/receiver.hpp"

namespace kvora::sim {

struct GarminSettings {
  Trajectory trajectory;
  std::int64_t startGpsMs = kDefaultStartGpsMs;  ///< GPS time at model time 0
  int records = 3;  ///< stored records a transfer offers, 0 to kGarminMaxRecords
  ClockModel clock = GarminClock();
  double codeNoiseM = 0.0;  ///< pseudorange noise, metres (standard deviation)
  SessionErrors session;    ///< errors the broadcast message does not describe
  FaultPlan faults;
  std::uint64_t seed = 1;
};

/// Most stored records the model offers (the record number is sent as five digits).
inline constexpr int kGarminMaxRecords = 99999;

/// Garmin packet identifiers the model speaks.
inline constexpr std::uint8_t kGarminAck = 0x06;               // 6
inline constexpr std::uint8_t kGarminCommand = 0x0A;           // 10, command data
inline constexpr std::uint8_t kGarminTransferComplete = 0x0C;  // 12
inline constexpr std::uint8_t kGarminNak = 0x15;               // 21
inline constexpr std::uint8_t kGarminRecords = 0x1B;           // 27, records header (count)
inline constexpr std::uint8_t kGarminPvt = 0x33;               // 51
inline constexpr std::uint8_t kGarminMeasurement = 0x34;       // 52
inline constexpr std::uint8_t kGarminRecord = 0x35;            // 53, one stored record

/// Commands (little-endian 16 bits in a command-data packet).
inline constexpr std::uint16_t kGarminAbortTransfer = 0;
inline constexpr std::uint16_t kGarminStartPvt = 49;
inline constexpr std::uint16_t kGarminStopPvt = 50;
inline constexpr std::uint16_t kGarminTransferRecords = 93;

/// Data bytes of a record packet: "REC nnnnn OF nnnnn" and six filler characters, printable
/// text so that no record needs DLE stuffing (the control cuts records at the first DLE ETX).
inline constexpr std::size_t kGarminRecordBytes = 24;
/// Largest host data field taken; the host's packets carry 2 bytes, longer ones are dropped.
inline constexpr std::size_t kGarminMaxHostData = 32;

class GarminReceiverModel final : public DeviceModel {
 public:
  enum class Transfer {
    kIdle,            ///< no transfer: periodic packets flow
    kHeaderPending,   ///< command 93 acknowledged, records header due shortly
    kHeaderSent,      ///< waiting for the records header's acknowledgement
    kSendingRecords,  ///< a record sent, waiting for its acknowledgement
  };

  explicit GarminReceiverModel(const GarminSettings& settings);

  int BaudRate() const override { return 9600; }

  Transfer TransferState() const noexcept { return transfer_; }
  /// Records sent in the current or latest transfer.
  int RecordsSent() const noexcept { return recordsSent_; }
  /// Transfers that reached the transfer-complete packet.
  int TransfersCompleted() const noexcept { return transfersCompleted_; }
  /// False after command 50 (stop PVT), true again after command 49.
  bool PvtOn() const noexcept { return pvtOn_; }

 protected:
  void Advance(std::int64_t nowMs) override;
  void Accept(std::span<const std::uint8_t> fromHost, std::int64_t nowMs) override;

 private:
  enum class FrameState { kIdle, kId, kSize, kData, kChecksum, kEndDle, kEndEtx };

  enum class PacketKind {
    kPeriodic,  ///< sent on its own: faults apply
    kReply,     ///< acknowledgement or NAK
    kDialogue,  ///< a transfer packet, kept for a resend on NAK
  };

  void EmitEpoch(std::int64_t gpsMs);
  /// Builds DLE, id, size, data, checksum, DLE, ETX with every DLE of size, data and
  /// checksum doubled, and queues it.
  void EmitPacket(std::uint8_t id, const std::uint8_t* data, std::size_t size, std::int64_t nowMs,
                  PacketKind kind);
  void EmitAck(std::uint8_t id, std::int64_t nowMs);
  void SendRecordsHeader(std::int64_t nowMs);
  void SendNextOrComplete(std::int64_t nowMs);
  void HandleHostPacket(std::int64_t nowMs);
  void AcceptByte(std::uint8_t b, std::int64_t nowMs);

  Receiver receiver_;
  Rng noise_;
  int records_;
  std::int64_t nextEpochGpsMs_;
  bool pvtOn_ = true;

  Transfer transfer_ = Transfer::kIdle;
  std::int64_t headerDueMs_ = 0;
  std::int64_t lastHostPacketMs_ = 0;
  int recordsSent_ = 0;
  int transfersCompleted_ = 0;
  std::array<std::uint8_t, 2 * (kGarminRecordBytes + 3) + 4> lastDialogue_{};
  std::size_t lastDialogueLength_ = 0;

  FrameState frameState_ = FrameState::kIdle;
  bool expectStuffedDle_ = false;
  std::uint8_t hostId_ = 0;
  std::size_t hostSize_ = 0;
  std::size_t hostStored_ = 0;
  std::uint32_t hostSum_ = 0;
  std::array<std::uint8_t, kGarminMaxHostData> hostData_{};
};

}  // namespace kvora::sim
