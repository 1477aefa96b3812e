// The simulator loop and its helpers.
#include "sim/simulator.hpp"

#include <algorithm>
#include <chrono>

#include "sim/echo_model.hpp"
#include "sim/garmin_model.hpp"
#include "sim/sirf_model.hpp"

namespace kvora::sim {

// Takes all of `bytes` or none: both rings are checked before either is touched, and a refused
// push leaves `rng` where it was. With the split fault the piece sizes are drawn twice, first from
// a copy of `rng` to count them, then from `rng` itself to store them.
bool OutputPacer::Push(std::span<const std::uint8_t> bytes, std::int64_t nowMs, bool split,
                       const FaultPlan& plan, Rng& rng) noexcept {
  if (bytes.empty()) return true;
  if (bytes.size() > kPacerBytes - byteCount_) return false;
  const std::size_t maxPiece =
      split ? static_cast<std::size_t>(std::max(1, plan.splitMaxPieceBytes)) : bytes.size();
  // Count the pieces first so that a push that would overflow the piece ring takes nothing.
  Rng probe = rng;
  std::size_t needed = 0;
  for (std::size_t left = bytes.size(); left > 0; ++needed) {
    // The 1 added keeps a piece from being empty; a piece of no bytes would leave `left`
    // unchanged. For 10 bytes, draws of 4, 3 and 6 make three pieces, the last cut to 3.
    const std::size_t piece =
        split ? 1 + probe.Below(static_cast<std::uint32_t>(maxPiece)) : bytes.size();
    // The gap is not used here, but the storing loop draws one after each size. Without this draw
    // the copy would fall out of step and count different pieces.
    if (split) probe.Below(static_cast<std::uint32_t>(std::max(0, plan.splitMaxGapMs)) + 1);
    left -= std::min(left, piece);
  }
  if (needed > kPacerPieces - pieceCount_) return false;

  for (std::size_t i = 0; i < bytes.size(); ++i) {
    ring_[(byteHead_ + byteCount_ + i) % kPacerBytes] = bytes[i];
  }
  byteCount_ += bytes.size();
  // While pieces wait, gaps count from the last due time, so a later piece never comes due before
  // an earlier one: with `lastDueMs_` at 130 and `nowMs` at 100, a gap of 5 gives 135.
  std::int64_t due = std::max(nowMs, pieceCount_ == 0 ? nowMs : lastDueMs_);
  for (std::size_t left = bytes.size(); left > 0;) {
    std::size_t piece = bytes.size();
    if (split) {
      piece = 1 + rng.Below(static_cast<std::uint32_t>(maxPiece));
      due += rng.Below(static_cast<std::uint32_t>(std::max(0, plan.splitMaxGapMs)) + 1);
    }
    piece = std::min(left, piece);
    pieces_[(pieceHead_ + pieceCount_) % kPacerPieces] = Piece{piece, due};
    ++pieceCount_;
    left -= piece;
  }
  lastDueMs_ = due;
  return true;
}

std::span<const std::uint8_t> OutputPacer::Due(std::int64_t nowMs) const noexcept {
  if (pieceCount_ == 0) return {};
  const Piece& front = pieces_[pieceHead_];
  if (front.dueMs > nowMs) return {};
  // A span cannot wrap. A 100-byte piece starting at ring index 32700 is named as 68 bytes first,
  // and as the other 32 once Consume has moved the head to 0.
  const std::size_t contiguous = std::min(front.bytes, kPacerBytes - byteHead_);
  return std::span<const std::uint8_t>(ring_.data() + byteHead_, contiguous);
}

void OutputPacer::Consume(std::size_t n) noexcept {
  if (pieceCount_ == 0) return;
  Piece& front = pieces_[pieceHead_];
  // A short write shrinks the front piece and leaves its due time, so the rest is still due. The
  // limit keeps the head from running into a piece that may not be due yet.
  n = std::min(n, front.bytes);
  byteHead_ = (byteHead_ + n) % kPacerBytes;
  byteCount_ -= n;
  front.bytes -= n;
  if (front.bytes == 0) {
    pieceHead_ = (pieceHead_ + 1) % kPacerPieces;
    --pieceCount_;
  }
}

// `lastDueMs_` can keep its old value, since Push ignores it while no piece is waiting.
void OutputPacer::Clear() noexcept {
  byteHead_ = byteCount_ = 0;
  pieceHead_ = pieceCount_ = 0;
}

void StreamLog::Note(std::string_view text) {
  // The precision bounds the read, as a string_view need not end in a null character.
  std::fprintf(stream_, "kvora-sim: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stream_);
}

namespace {

// Host bytes taken per loop turn; the host's commands are a few dozen bytes.
constexpr std::size_t kReadChunk = 4096;
constexpr int kPollMs = 10;

void LogNote(ModelLog* log, std::string_view text) {
  if (log != nullptr) log->Note(text);
}

}  // namespace

RunEnd RunSimulator(DeviceModel& model, PtyDevice& pty, const RunOptions& options,
                    const std::atomic<bool>& stop) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const double scale = std::clamp(options.timeScale, kMinTimeScale, kMaxTimeScale);
  auto elapsedMs = [&] {
    // At a scale of 60, 10 real milliseconds are 600 model milliseconds.
    const std::chrono::duration<double, std::milli> real = Clock::now() - start;
    return static_cast<std::int64_t>(real.count() * scale);
  };
  // A turn of the loop covers at most a second of model time, so no epoch is skipped.
  const int pollMs = std::clamp(static_cast<int>(1000.0 / scale), 1, kPollMs);
  const bool split = options.faults.Has(FaultKind::kSplit);
  Rng rng(options.seed ^ 0x50414345ULL);
  // Large buffers live outside the stack of a thread that may be small.
  static thread_local OutputPacer pacer;
  static thread_local std::array<std::uint8_t, kReadChunk> in;
  static thread_local std::array<std::uint8_t, kOutboxBytes> out;
  // The buffers outlast the call, so a second run on the same thread would otherwise begin with
  // the first one's unsent output.
  pacer.Clear();
  bool wasConnected = false;
  bool wasSpeedOk = true;

  while (!stop.load()) {
    std::int64_t now = elapsedMs();
    if (options.durationMs > 0 && now >= options.durationMs) return RunEnd::kDurationElapsed;
    if (options.faults.Has(FaultKind::kVanish) && now >= options.faults.vanishAtMs) {
      pty.Close();
      LogNote(options.log, "device vanished: pseudo-terminal closed");
      return RunEnd::kVanished;
    }
    pty.WaitForInput(pollMs);
    // The wait may have used up the whole poll time, so the clock is read again; the model and the
    // pacer then work from one and the same instant.
    now = elapsedMs();

    const bool connected = pty.ClientConnected();
    if (connected != wasConnected) {
      LogNote(options.log, connected ? "client opened the line" : "client closed the line");
      wasConnected = connected;
    }
    const bool speedOk = !options.strictBaud || pty.ClientBaudRate() == model.BaudRate();
    if (speedOk != wasSpeedOk && connected) {
      LogNote(options.log, speedOk ? "line speed matches the device again"
                                   : "line speed differs from the device's: traffic dropped");
    }
    wasSpeedOk = speedOk;

    // Bytes are read even at the wrong speed, so that they are discarded now and not handed to the
    // model once the speeds match.
    const std::size_t got = pty.Read(in);
    if (got > 0 && speedOk) model.Receive(std::span<const std::uint8_t>(in.data(), got), now);
    // Output is collected with no client too: model time goes on, and what was made meanwhile is
    // dropped below instead of piling up.
    const std::size_t made = model.Produce(now, out);
    if (!connected || !speedOk) {
      pacer.Clear();
      continue;
    }
    // When the pacer has no room, this turn's output is lost as a whole, not cut in the middle.
    pacer.Push(std::span<const std::uint8_t>(out.data(), made), now, split, options.faults, rng);
    for (auto due = pacer.Due(now); !due.empty(); due = pacer.Due(now)) {
      const std::size_t written = pty.Write(due);
      if (written == 0) break;  // the client is not reading: keep it for later
      pacer.Consume(written);
    }
  }
  return RunEnd::kStopped;
}

bool BackgroundSimulator::Start(std::unique_ptr<DeviceModel> model, const RunOptions& options,
                                std::string& error, const std::string& linkPath) {
  // An earlier run must be joined first: assigning to a std::thread that is still joinable ends
  // the process.
  Stop();
  if (!model) {
    error = "no device model given";
    return false;
  }
  if (!pty_.Open(error)) return false;
  if (!linkPath.empty() && !link_.Create(linkPath, pty_.SlaveName(), error)) {
    pty_.Close();
    return false;
  }
  model_ = std::move(model);
  options_ = options;
  // Stop leaves this flag set, so it is cleared before the new thread can read it.
  stop_ = false;
  finished_ = false;
  thread_ = std::thread([this] {
    end_ = RunSimulator(*model_, pty_, options_, stop_);
    finished_ = true;
  });
  return true;
}

RunEnd BackgroundSimulator::Stop() {
  if (thread_.joinable()) {
    stop_ = true;
    // The loop uses `pty_` until it returns, so the join comes before the close. It also makes the
    // thread's write of `end_` visible here.
    thread_.join();
  }
  pty_.Close();
  link_.Remove();
  return end_;
}

std::optional<DeviceKind> ParseDeviceKind(std::string_view name) noexcept {
  if (name == "sirf") return DeviceKind::kSirf;
  if (name == "garmin") return DeviceKind::kGarmin;
  if (name == "echo") return DeviceKind::kEcho;
  return std::nullopt;
}

std::unique_ptr<DeviceModel> MakeModel(const SimulatorSettings& s) {
  switch (s.kind) {
    case DeviceKind::kSirf: {
      SirfSettings m;
      m.trajectory = s.trajectory;
      m.startGpsMs = s.startGpsMs;
      m.version = s.version;
      m.doubleOrder = s.doubleOrder;
      // Overwritten only when given, so the family's own default bias stays otherwise.
      if (s.clockBiasS) m.clock.initialBiasS = *s.clockBiasS;
      m.codeNoiseM = s.codeNoiseM;
      m.session = s.session;
      m.faults = s.faults;
      m.seed = s.seed;
      return std::make_unique<SirfReceiverModel>(m);
    }
    case DeviceKind::kGarmin: {
      GarminSettings m;
      m.trajectory = s.trajectory;
      m.startGpsMs = s.startGpsMs;
      m.records = s.records;
      if (s.clockBiasS) m.clock.initialBiasS = *s.clockBiasS;
      m.codeNoiseM = s.codeNoiseM;
      m.session = s.session;
      m.faults = s.faults;
      m.seed = s.seed;
      return std::make_unique<GarminReceiverModel>(m);
    }
    case DeviceKind::kEcho: {
      EchoSettings m;
      m.rateHz = s.echoRateHz;
      m.metresIntegerDigits = s.echoMetresDigits;
      m.faults = s.faults;
      m.seed = s.seed;
      return std::make_unique<EchoSounderModel>(m);
    }
  }
  // Reached only by a value outside the enumeration; BackgroundSimulator::Start turns the null
  // into an error.
  return nullptr;
}

}  // namespace kvora::sim
