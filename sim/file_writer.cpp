// The device's output to a file in model time, and the control's set-up played to a model.
#include "sim/file_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "serial/sirf_setup.hpp"

namespace kvora::sim {

namespace {

// Output gathered before a write: a few seconds of the busiest stream per system call.
constexpr std::size_t kFileBufferBytes = 64 * 1024;

// Hands `n` bytes to the descriptor, over partial writes and interruptions; errno or 0.
int WriteAll(int fd, const std::uint8_t* bytes, std::size_t n) noexcept {
  while (n > 0) {
    const ssize_t w = ::write(fd, bytes, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

void Discard(DeviceModel& model, std::int64_t nowMs) {
  std::array<std::uint8_t, 4096> sink{};
  while (model.Produce(nowMs, sink) == sink.size()) {
  }
}

}  // namespace

void SetUpAsTheControlDoes(DeviceModel& model, DeviceKind kind, std::int32_t elevationMaskTenths) {
  if (kind != DeviceKind::kSirf) {
    Discard(model, 0);
    return;
  }
  // The sentence goes with the two zero bytes the control sends after it.
  std::array<std::uint8_t, serial::kSwitchToBinaryLength> sentence{};
  std::copy(serial::kSwitchToBinarySentence.begin(), serial::kSwitchToBinarySentence.end(),
            sentence.begin());
  model.Receive(sentence, 0);
  std::array<std::uint8_t, serial::kSirfLongestCommandPayload> payload{};
  std::array<std::uint8_t, serial::kSirfCommandFrameSize> frame{};
  for (std::size_t k = 0; k < serial::kConfigurationMessageCount; ++k) {
    const std::size_t n = serial::ConfigurationPayload(k, elevationMaskTenths, payload);
    const std::size_t f =
        serial::BuildSirfFrame(std::span<const std::uint8_t>(payload.data(), n), frame);
    model.Receive(std::span<const std::uint8_t>(frame.data(), f), 0);
  }
  Discard(model, 0);
}

FileRunResult RunToFile(DeviceModel& model, int fd, const FileRunOptions& options,
                        const std::atomic<bool>& stop) {
  FileRunResult result;
  const auto buffer = std::make_unique<std::uint8_t[]>(kFileBufferBytes);
  std::size_t used = 0;
  auto flush = [&] {
    if (used == 0 || result.error != 0) return;
    result.error = WriteAll(fd, buffer.get(), used);
    if (result.error == 0) result.bytes += used;
    used = 0;
  };
  const bool vanish = options.faults.Has(FaultKind::kVanish);
  for (std::int64_t t = kFileStepMs;; t += kFileStepMs) {
    if (options.durationMs > 0 && t > options.durationMs) {
      result.end = RunEnd::kDurationElapsed;
      break;
    }
    if (vanish && t >= options.faults.vanishAtMs) {
      result.end = RunEnd::kVanished;
      break;
    }
    if (stop.load(std::memory_order_relaxed)) {
      result.end = RunEnd::kStopped;
      break;
    }
    for (;;) {
      const std::size_t room = kFileBufferBytes - used;
      const std::size_t n = model.Produce(t, std::span<std::uint8_t>(buffer.get() + used, room));
      used += n;
      if (used == kFileBufferBytes) flush();
      if (n < room) break;
    }
    // A step's output is small; write when the buffer is half full so one step always fits.
    if (used >= kFileBufferBytes / 2) flush();
    if (result.error != 0) return result;
  }
  flush();
  return result;
}

}  // namespace kvora::sim
