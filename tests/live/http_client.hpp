// A plain-socket HTTP client for the live server's tests: it sends exactly the bytes a case
// needs (malformed ones included) and reads the answer, with timeouts so a test never hangs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <string_view>

#include "platform/kernel/ascii.hpp"

namespace kvora::live::testing {

class Connection {
 public:
  explicit Connection(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
  }
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  /// Reads until `until` appears, the peer closes, or the time is up.
  std::string Read(double seconds, std::string_view until = {}) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (fd_ >= 0) {
      if (!until.empty() && out.find(until) != std::string::npos) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  /// Reads one whole answer: its header and as many body bytes as Content-Length says.
  std::string ReadAnswer(double seconds) {
    std::string out = Read(seconds, "\r\n\r\n");
    const std::size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) return out;
    const std::string lower = platform::AsciiLower(std::string_view(out).substr(0, end));
    const std::size_t at = lower.find("content-length:");
    if (at == std::string::npos) return out;
    const std::size_t want = end + 4 + std::stoul(lower.substr(at + 15));
    while (out.size() < want) {
      const std::string more = Read(seconds);
      if (more.empty()) break;
      out += more;
    }
    return out;
  }

  /// Whether the peer has closed the connection (within `seconds`).
  bool ClosedByPeer(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
      }
    }
    return false;
  }

  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

/// The status code of an HTTP answer; 0 when there is none.
inline int StatusOf(std::string_view answer) {
  if (answer.size() < 12 || answer.substr(0, 5) != "HTTP/") return 0;
  const std::size_t sp = answer.find(' ');
  if (sp == std::string_view::npos || sp + 4 > answer.size()) return 0;
  return std::stoi(std::string(answer.substr(sp + 1, 3)));
}

/// The body after the header (not de-chunked).
inline std::string BodyOf(std::string_view answer) {
  const std::size_t at = answer.find("\r\n\r\n");
  return at == std::string_view::npos ? std::string() : std::string(answer.substr(at + 4));
}

/// One request on a new connection; its answer.
inline std::string Exchange(int port, std::string_view request, double seconds = 5) {
  Connection c(port);
  if (!c.Ok() || !c.Send(request)) return {};
  return c.ReadAnswer(seconds);
}

}  // namespace kvora::live::testing
