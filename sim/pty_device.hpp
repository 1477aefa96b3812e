// The simulator's end of a serial line: a pseudo-terminal whose slave side a client (the
// control, a test, minicom) opens as if it were a serial port, and a symbolic link that gives
// it a stable name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kvora::sim {

class PtyDevice {
 public:
  PtyDevice() = default;
  ~PtyDevice() { Close(); }
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  /// Opens a new pseudo-terminal in raw mode, non-blocking. It starts hung up (no client) and
  /// stays so until a client opens the slave. False, with a sentence in `error`, on failure.
  bool Open(std::string& error);
  bool IsOpen() const noexcept { return master_ >= 0; }
  /// The slave device path, e.g. "/dev/pts/3".
  const std::string& SlaveName() const noexcept { return slaveName_; }

  /// True while some program holds the slave side open.
  bool ClientConnected() const noexcept;
  /// Waits up to `timeoutMs` for bytes from the client; true when some are ready. Without a
  /// client it just sleeps that long (a hung-up master would otherwise wake at once).
  bool WaitForInput(int timeoutMs) const noexcept;
  /// Bytes the client wrote, up to `into.size()`; 0 when none (never waits).
  std::size_t Read(std::span<std::uint8_t> into) noexcept;
  /// Bytes taken for the client, possibly fewer than given; 0 when the line is full or closed
  /// (never waits).
  std::size_t Write(std::span<const std::uint8_t> bytes) noexcept;
  /// The line speed the client last set on the slave, baud; 0 when not a known speed.
  int ClientBaudRate() const noexcept;
  /// Closes the master: a client's reads and writes then fail as on a vanished device.
  void Close() noexcept;

 private:
  int master_ = -1;
  std::string slaveName_;
};

/// A symbolic link to the slave device, removed again on destruction (if it still points
/// there).
class SymbolicLink {
 public:
  SymbolicLink() = default;
  ~SymbolicLink() { Remove(); }
  SymbolicLink(const SymbolicLink&) = delete;
  SymbolicLink& operator=(const SymbolicLink&) = delete;

  /// Makes `linkPath` point at `target`. An existing symbolic link there (left by an earlier
  /// run) is replaced; any other file is not touched and the call fails.
  bool Create(const std::string& linkPath, const std::string& target, std::string& error);
  void Remove() noexcept;

 private:
  std::string path_;
  std::string target_;
};

}  // namespace kvora::sim
