// The Garmin link. Replies are checked for their identifier only (no checksum): the caller copies
// each record as it came into the survey data file, so only records may reach it.
#include "serial/garmin_link.hpp"

#include <algorithm>

namespace kvora::serial {
namespace {

constexpr std::uint32_t kGarminBaud = 9600;
constexpr std::uint8_t kDle = 0x10;

/// Bytes a full reply buffer lets go from the driver at most: a read that fills the buffer
/// takes what the driver holds and drops what does not fit, so that the tail of an oversize
/// reply cannot open the next one.
constexpr std::size_t kMaxDiscardBytes = state::kRxBufferSize;
constexpr std::size_t kDiscardChunk = 64;

void DiscardPending(state::ControlState& s, SerialContext& ctx) {
  std::uint8_t scratch[kDiscardChunk];
  for (std::size_t dropped = 0; dropped < kMaxDiscardBytes;) {
    const std::size_t n = platform::ReadPort(ctx.ports, s.gpsPort, scratch, sizeof scratch).count;
    if (n == 0) return;
    dropped += n;
  }
}

/// Reads what the port holds into the reply buffer after `received` bytes; the count stored.
std::size_t ReadInto(state::ControlState& s, SerialContext& ctx, std::size_t received) {
  const std::size_t room = s.garminReplyBuffer.size() - received;
  const platform::IoResult got =
      platform::ReadPort(ctx.ports, s.gpsPort, s.garminReplyBuffer.data() + received, room);
  const std::size_t stored = std::min(got.count, room);
  if (stored == room) DiscardPending(s, ctx);
  return stored;
}

/// Sleeps until the next poll, but not past `deadline`.
void PauseUntilNextPoll(platform::Clock& clock, std::int64_t now, std::int64_t deadline) {
  platform::WaitMilliseconds(clock,
                             std::clamp<std::int64_t>(deadline - now, 1, kGarminPollIntervalMs));
}

bool IsTransferComplete(const GarminReply& reply) {
  return reply.bytes[1] == kGarminTransferCompleteId;
}

/// A reply that opens with a packet of this identifier (bytes beyond `received` are an earlier
/// reply's and do not count).
bool OpensWith(const GarminReply& reply, std::uint8_t id) {
  return reply.received >= 2 && reply.bytes[0] == kDle && reply.bytes[1] == id;
}

void NoteAnnouncedCount(const GarminReply& reply, GarminTransfer& transfer) {
  if (transfer.announced >= 0) return;
  transfer.announced = AnnouncedRecordCount(reply.bytes, reply.received);
}

/// Reads one field byte at `i`, a doubled DLE taken as one; false past `count` or on a lone DLE.
bool FieldByte(const std::uint8_t* data, std::size_t count, std::size_t& i, std::uint8_t& out) {
  if (i >= count) return false;
  out = data[i++];
  if (out != kDle) return true;
  if (i >= count || data[i] != kDle) return false;
  ++i;
  return true;
}

}  // namespace

void SetUpGarminReceiver(state::ControlState& s, SerialContext& ctx, std::u16string_view portName) {
  s.receiverAccepted = 0;
  s.gpsPort = OpenSerialPort(ctx, portName, kGarminBaud);
  if (s.gpsPort == 0) return;
  // Nothing is sent or read: an open port counts as an attached receiver.
  WaitSeconds(ctx.clock, 1.5f);
  s.receiverAccepted = 1;
}

GarminReply GarminExchange(state::ControlState& s, SerialContext& ctx, const GarminPacket* packet,
                           float lingerSeconds) {
  if (packet != nullptr) {
    s.bytesWritten = static_cast<std::uint32_t>(
        platform::WritePort(ctx.ports, s.gpsPort, packet->data(), packet->size()).count);
  }
  platform::Clock& clock = ctx.clock;
  const std::size_t capacity = s.garminReplyBuffer.size();

  // First phase: wait for the first byte.
  const std::int64_t t0 = clock.MonotonicMs();
  const std::int64_t firstByteDeadline = t0 + WaitDurationMs(kGarminFirstByteSeconds);
  std::size_t received = 0;
  for (;;) {
    received = ReadInto(s, ctx, 0);
    const std::int64_t now = clock.MonotonicMs();
    if (received > 0 || now >= firstByteDeadline) break;
    PauseUntilNextPoll(clock, now, firstByteDeadline);
  }

  // Second phase: keep reading while bytes come, and until the linger time is over.
  const std::int64_t t1 = clock.MonotonicMs();
  const std::int64_t lingerDeadline = t1 + WaitDurationMs(lingerSeconds);
  while (received < capacity) {
    const std::size_t n = ReadInto(s, ctx, received);
    if (n > 0) {
      received += n;
      continue;
    }
    const std::int64_t now = clock.MonotonicMs();
    if (now >= lingerDeadline) break;
    PauseUntilNextPoll(clock, now, lingerDeadline);
  }
  return GarminReply{s.garminReplyBuffer.data(), received};
}

const std::uint8_t* GarminNextRecord(state::ControlState& s, SerialContext& ctx,
                                     GarminTransfer& transfer) {
  if (!transfer.started) {
    transfer.started = true;
    transfer.deadlineMs = ctx.clock.MonotonicMs() + kGarminTransferLimitMs;
  }
  if (s.garminTransferIdle) {
    // The acknowledgement of the command and the records header come first; the header's
    // count is noted wherever it lies.
    NoteAnnouncedCount(GarminExchange(s, ctx, &kGarminStartCommand, 0.0f), transfer);
    NoteAnnouncedCount(GarminExchange(s, ctx, nullptr, 0.0f), transfer);
    const GarminReply reply = GarminExchange(s, ctx, &kGarminRecordsAck, 0.2f);
    if (reply.received == 0 || IsTransferComplete(reply)) return nullptr;
    // A late records header may stand first; anything else means the device is not in the
    // dialogue.
    const bool header = OpensWith(reply, kGarminRecordsHeaderId);
    if (!header && !OpensWith(reply, kGarminRecordId)) return nullptr;
    if (header) {
      NoteAnnouncedCount(reply, transfer);
    } else if (transfer.announced == 0) {
      return nullptr;
    } else {
      ++transfer.records;
    }
    s.garminTransferIdle = 0;
    return reply.bytes;
  }
  if (ctx.clock.MonotonicMs() >= transfer.deadlineMs) {
    s.garminTransferIdle = 1;
    return nullptr;
  }
  const GarminReply reply = GarminExchange(s, ctx, &kGarminRecordAck, 0.2f);
  if (reply.received == 0) {
    s.garminTransferIdle = 1;  // the receiver went silent: the dialogue is over
    return nullptr;
  }
  if (IsTransferComplete(reply)) {
    GarminExchange(s, ctx, &kGarminEndAck, 0.0f);
    s.garminTransferIdle = 1;
    return nullptr;
  }
  if (!OpensWith(reply, kGarminRecordId) ||
      (transfer.announced >= 0 && transfer.records >= transfer.announced)) {
    s.garminTransferIdle = 1;
    return nullptr;
  }
  ++transfer.records;
  return reply.bytes;
}

int AnnouncedRecordCount(const std::uint8_t* data, std::size_t count) noexcept {
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (data[i] != kDle) continue;
    if (data[i + 1] == kDle) {  // a doubled DLE inside a field
      ++i;
      continue;
    }
    if (data[i + 1] != kGarminRecordsHeaderId) continue;
    std::size_t k = i + 2;
    std::uint8_t size = 0;
    std::uint8_t low = 0;
    std::uint8_t high = 0;
    if (FieldByte(data, count, k, size) && size >= 2 && FieldByte(data, count, k, low) &&
        FieldByte(data, count, k, high)) {
      return low | (high << 8);
    }
    return -1;
  }
  return -1;
}

const std::uint8_t* FindBytes(const std::uint8_t* data, std::size_t count,
                              const std::uint8_t* pattern, std::size_t patternLength) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t j = 0;
    while (j < patternLength && i + j < count && data[i + j] == pattern[j]) ++j;
    if (j == patternLength) return data + i;
  }
  return nullptr;
}

}  // namespace kvora::serial
