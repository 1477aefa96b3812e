// Port and file checks with stat, access and a trial lock, so that the host can say which of
// "no such port", "no permission" and "in use" it is.
#include "host/checks.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>

#include "bytes/sirf_frame.hpp"

namespace kvora::host {
namespace {

std::string Parent(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Mode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

std::string GroupName(gid_t gid) {
  const group* g = ::getgrgid(gid);
  return g != nullptr ? g->gr_name : std::to_string(gid);
}

}  // namespace

std::optional<std::string> CheckPort(const std::string& path, const std::string& what) {
  struct stat st {};
  if (path.empty()) return "no port named for the " + what;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return "no such port: " + path + " (is the " + what + " plugged in?)";
    }
    return "cannot reach port " + path + ": " + std::strerror(errno);
  }
  if (!S_ISCHR(st.st_mode)) return path + " is not a serial port (not a character device)";
  if (::access(path.c_str(), R_OK | W_OK) != 0) {
    if (errno == EACCES || errno == EPERM) {
      if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP)) {
        return "no permission on port " + path + ": it belongs to the group " +
               GroupName(st.st_gid) + "; add yourself with 'sudo usermod -aG " +
               GroupName(st.st_gid) + " $USER' and log in again";
      }
      return "no permission on port " + path + ": only its owner may use it (mode " +
             Mode(st.st_mode) + ")";
    }
    return "cannot use port " + path + ": " + std::strerror(errno);
  }
  // The control takes an exclusive lock on its ports; a held lock means another program.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "cannot open port " + path + ": " + std::strerror(errno);
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  if (held) return "port " + path + " is in use by another program";
  // Programs that read a port without locking it (gpsd) are found by their open descriptors.
  if (const auto holder = ProgramHoldingPort(path, ::getpid())) {
    return "port " + path + " is open in " + *holder +
           ": stop it first (for gpsd: sudo systemctl stop gpsd.socket gpsd)";
  }
  return std::nullopt;
}

std::optional<std::string> ProgramHoldingPort(const std::string& path, pid_t self) {
  std::error_code ec;
  const std::filesystem::path device = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pidText = proc.path().filename().string();
    if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::to_string(self) == pidText) continue;
    std::error_code fdError;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fdError)) {
      std::error_code linkError;
      const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), linkError);
      if (linkError || target != device) continue;
      std::string name;
      std::getline(std::ifstream(proc.path() / "comm"), name);
      return (name.empty() ? std::string("a program") : name) + " (process " + pidText + ")";
    }
  }
  return std::nullopt;
}

namespace {

std::string SirfFrame(std::span<const std::uint8_t> payload) {
  std::string frame(payload.size() + bytes::kSirfFrameOverhead, '\0');
  const std::size_t n =
      bytes::WriteSirfFrame(std::span(reinterpret_cast<std::uint8_t*>(frame.data()), frame.size()),
                            payload, bytes::SirfChecksum(payload));
  frame.resize(n);
  return frame;
}

}  // namespace

std::string SirfVersionPollFrame() {
  const std::uint8_t poll[] = {132, 0};
  return SirfFrame(poll);
}

std::string SirfSwitchToNmeaFrame() {
  constexpr std::uint8_t kOff = 0, kEverySecond = 1, kChecksumOn = 1;
  constexpr std::uint16_t kBaud = 4800;
  // Message ID, mode (2: debug messages unchanged), then rate and checksum flag of GGA, GLL,
  // GSA, GSV, RMC, VTG, MSS, an unused pair, ZDA and another unused pair, then the line speed.
  const std::uint8_t payload[] = {
      129,          2,           kEverySecond, kChecksumOn, kOff,         kChecksumOn,
      kEverySecond, kChecksumOn, kEverySecond, kChecksumOn, kEverySecond, kChecksumOn,
      kOff,         kChecksumOn, kOff,         kChecksumOn, kOff,         kOff,
      kOff,         kChecksumOn, kOff,         kOff,        kBaud >> 8,   kBaud & 0xFF};
  static_assert(sizeof payload == 24);
  return SirfFrame(payload);
}

std::string DiagnoseSirfSetUp(std::string_view binary, std::string_view nmea,
                              const std::string& port) {
  // The software version reply: A0 A2 00 15 06, then the version text.
  const std::string_view versionHead("\xA0\xA2\x00\x15\x06", 5);
  if (const std::size_t at = binary.find(versionHead); at != std::string_view::npos) {
    std::string version;
    for (std::size_t i = at + versionHead.size(); i < binary.size() && version.size() < 20; ++i) {
      const char c = binary[i];
      if (c == '\0') break;
      version += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return "the receiver on " + port + " answers in SiRF binary with software version \"" +
           version + "\"; the control knows only 231.000.000 and 220.006.000";
  }
  if (binary.find("\xA0\xA2") != std::string_view::npos) {
    return "the receiver on " + port +
           " sends SiRF binary but did not answer the software-version poll";
  }
  const bool sentences = nmea.find("$GP") != std::string_view::npos ||
                         nmea.find("$GN") != std::string_view::npos ||
                         binary.find("$GP") != std::string_view::npos;
  if (sentences) {
    return "the receiver on " + port +
           " sends NMEA but did not answer in SiRF binary (is it a SiRF receiver? for a Garmin "
           "receiver give --sensor garmin)";
  }
  if (binary.empty() && nmea.empty()) {
    return "no bytes at all from " + port +
           " (check the cable, the receiver's power and that this is its port)";
  }
  return "bytes come from " + port +
         " but neither NMEA nor SiRF binary (check the port's speed: 4800 baud NMEA or 38400 "
         "binary, and --sensor)";
}

std::optional<std::string> CheckNotRegular(const std::string& path) {
  // The control takes regular files only, and records nothing into anything else.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISFIFO(st.st_mode)) return path + " is a FIFO, not a regular file";
  if (S_ISDIR(st.st_mode)) return path + " is a folder, not a regular file";
  return path + " is a device or socket, not a regular file";
}

std::optional<std::string> CheckWritableFile(const std::string& path) {
  if (path.empty()) return std::string("no file name given");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return path + " is a folder, not a file";
    if (auto other = CheckNotRegular(path)) return other;
    if (::access(path.c_str(), W_OK) != 0) return "no permission to write " + path;
    return std::nullopt;
  }
  const std::string folder = Parent(path);
  struct stat ps {};
  if (::stat(folder.c_str(), &ps) != 0 || !S_ISDIR(ps.st_mode)) {
    return "cannot create " + path + ": the folder " + folder + " does not exist";
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "cannot create " + path + ": no permission to write in " + folder;
  }
  return std::nullopt;
}

}  // namespace kvora::host
