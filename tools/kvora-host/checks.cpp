// Port and file checks with stat, access and a trial lock, so that the host can say which of
// "no such port", "no permission" and "in use" it is.
#include "tools/kvora-host/checks.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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
  return std::nullopt;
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
