// The live server on cpp-httplib. Every request is checked before it is routed: a path we serve,
// the method it takes, and the token where one is needed; bodies are bounded by the library
// (413) and parsed by ParseCommand. Answers other than the page are JSON.
#include "live/http_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "document/assets.hpp"
#include "document/document.hpp"
#include "live/requests.hpp"
#include "live/worker_pool.hpp"
#include "platform/kernel/ascii.hpp"

namespace kvora::live {
namespace {

using namespace std::chrono_literals;

/// Worker threads at most: every stream holds one while it lasts. They start as clients come and
/// end after kIdleThread without work, down to kKeptThreads.
constexpr std::size_t kThreads = HttpServer::kMaxStreams + 16;
constexpr std::size_t kKeptThreads = 2;
constexpr auto kIdleThread = 10s;
/// How long a command waits for the loop (it drains between ticks, every few tens of ms).
constexpr auto kCommandTimeout = 5s;
/// Stream events sent per write, and the keep-alive comment when nothing happens for a while.
/// Not every second: the status comes that often, and a wait of one second ran out just before
/// it as often as not, doubling every stream's writes.
constexpr std::size_t kEventsPerWrite = 256;
constexpr auto kStreamPoll = 15s;
/// A client that takes nothing for this long is let go.
constexpr int kWriteTimeoutS = 5;
/// Connections waiting to be accepted. The library listens with 5, so a burst of clients (a
/// room of tablets, or clients that never read) would have the page's own connections dropped
/// and retried for seconds; the queue is widened once bound.
constexpr int kListenBacklog = 256;

/// With a parameter, a type the library does not compress on its own (it knows the bare name):
/// the document comes gzipped once per snapshot. The page it compresses itself, with gzip.
constexpr const char* kDocumentType = "application/json; charset=utf-8";
constexpr const char* kPageType = "text/html; charset=utf-8";

/// A text as sent, and gzipped once beside it. The library would compress every answer again
/// for every client, and its brotli takes some 0.3 s of processor for a day's document.
struct Served {
  std::string text, gzip;  ///< gzip empty: not compressed
  const char* type = "";
};

std::string Gzip(const std::string& text) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const bool whole = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(z.total_out);
  deflateEnd(&z);
  return whole ? out : std::string();
}

std::shared_ptr<const Served> Serve(std::string text, const char* type) {
  auto s = std::make_shared<Served>();
  s->text = std::move(text);
  s->type = type;
  // Small answers go as they are; the library leaves alone a type it does not know to compress.
  if (s->text.size() >= 1024) s->gzip = Gzip(s->text);
  return s;
}

bool AcceptsGzip(const httplib::Request& req) {
  // "gzip" among the codings, not refused with q=0.
  const std::string accept = platform::AsciiLower(req.get_header_value("Accept-Encoding"));
  std::size_t at = 0;
  while (at < accept.size()) {
    const std::size_t end = std::min(accept.find(',', at), accept.size());
    std::string_view coding(accept.data() + at, end - at);
    while (!coding.empty() && coding.front() == ' ') coding.remove_prefix(1);
    const std::size_t semi = coding.find(';');
    std::string_view name = coding.substr(0, semi);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name == "gzip") {
      if (semi == std::string_view::npos) return true;
      std::string_view q = coding.substr(semi + 1);
      while (!q.empty() && q.front() == ' ') q.remove_prefix(1);
      return !(q.starts_with("q=0") && q.find_first_not_of("0.", 2) == std::string_view::npos);
    }
    at = end + 1;
  }
  return false;
}

/// The library answers a client that takes brotli with brotli at its slowest setting: offer it
/// gzip or nothing. (The request is the server's own object, handed to us read-only.)
void NarrowCodings(const httplib::Request& req) {
  auto& headers = const_cast<httplib::Headers&>(req.headers);
  const bool gzip = AcceptsGzip(req);
  headers.erase("Accept-Encoding");
  if (gzip) headers.emplace("Accept-Encoding", "gzip");
}

void Send(const httplib::Request& req, httplib::Response& res, const Served& s) {
  res.set_header("Vary", "Accept-Encoding");
  if (!s.gzip.empty() && AcceptsGzip(req)) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(s.gzip, s.type);
  } else {
    res.set_content(s.text, s.type);
  }
}

struct Route {
  std::string_view path;
  std::string_view method;  ///< GET also answers HEAD
};
constexpr Route kRoutes[] = {
    {"/", "GET"},
    {"/api/state", "GET"},
    {"/api/events", "GET"},
    {"/api/feature/start", "POST"},
    {"/api/feature/end", "POST"},
    {"/api/attribute", "POST"},
};

void Error(httplib::Response& res, int status, const std::string& sentence) {
  res.status = status;
  res.set_content(Json{{"error", sentence}}.dump(), "application/json");
}

std::string_view StatusText(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 401:
      return "the token is missing or wrong";
    case 404:
      return "no such path";
    case 405:
      return "method not allowed";
    case 413:
      return "the request is too large";
    case 414:
      return "the address is too long";
    case 415:
      return "the body must be application/json";
    case 503:
      return "busy; try again";
    default:
      return status >= 500 ? "the server failed" : "refused";
  }
}

// The library's connections on our pool.
class Pool final : public httplib::TaskQueue {
 public:
  Pool() : pool_(kThreads, kKeptThreads, kIdleThread) {}
  void enqueue(std::function<void()> fn) override { pool_.Run(std::move(fn)); }
  void shutdown() override { pool_.Shutdown(); }

 private:
  WorkerPool pool_;
};

/// An address as the library gives it (numeric, its port apart) is `a`'s.
bool SameAddress(const sockaddr_storage& a, const std::string& ip, int port) {
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    in_addr want{};
    return ::inet_pton(AF_INET, ip.c_str(), &want) == 1 && ntohs(v4.sin_port) == port &&
           v4.sin_addr.s_addr == want.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    in6_addr want{};
    return ::inet_pton(AF_INET6, ip.c_str(), &want) == 1 && ntohs(v6.sin6_port) == port &&
           std::memcmp(&v6.sin6_addr, &want, sizeof want) == 0;
  }
  return false;
}

/// The descriptor of the connection a request came on, found by its two ends among the
/// process's sockets (the library does not hand it to a handler); -1 when not exactly one.
/// The connection stays open while its handler runs, so the number stays its own.
int ConnectionSocket(const httplib::Request& req) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  int matches = 0;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) !=
            0 ||
        !SameAddress(local, req.local_addr, req.local_port) ||
        ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        !SameAddress(peer, req.remote_addr, req.remote_port)) {
      continue;
    }
    found = static_cast<int>(fd);
    ++matches;
  }
  ::closedir(dir);
  return matches == 1 ? found : -1;
}

/// An event stream's socket written from Publish while the stream's thread sleeps in Sleep:
/// each publication is one chunk of the chunked answer, sent without waiting. What the socket
/// does not take, or a client gone, hands the stream back to its thread, which writes the rest
/// as the library would (waiting up to the write timeout) and carries on.
class DirectStream final : public Board::Writer {
 public:
  DirectStream(int socket, int wake) : socket_(socket), wake_(wake) {}
  ~DirectStream() override { ::close(wake_); }
  DirectStream(const DirectStream&) = delete;
  DirectStream& operator=(const DirectStream&) = delete;

  static std::unique_ptr<DirectStream> For(const httplib::Request& req) {
    const int socket = ConnectionSocket(req);
    if (socket < 0) return nullptr;
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return nullptr;
    return std::make_unique<DirectStream>(socket, wake);
  }

  bool Write(std::string_view text) override {
    if (failed_ || text.empty()) return !failed_;
    char head[24];
    const auto [end, ec] = std::to_chars(head, head + sizeof head - 2, text.size(), 16);
    (void)ec;
    char* const headEnd = std::copy_n("\r\n", 2, end);
    iovec parts[3] = {{head, static_cast<std::size_t>(headEnd - head)},
                      {const_cast<char*>(text.data()), text.size()},
                      {const_cast<char*>("\r\n"), 2}};
    const std::size_t total = parts[0].iov_len + text.size() + 2;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 3;
    ssize_t n = 0;
    do {
      n = ::sendmsg(socket_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    lastWrite_ = std::chrono::steady_clock::now();
    if (n == static_cast<ssize_t>(total)) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      failed_ = true;
      return false;
    }
    // The rest of the chunk goes before anything else the stream writes.
    std::size_t skip = n > 0 ? static_cast<std::size_t>(n) : 0;
    for (const iovec& p : parts) {
      const std::size_t from = std::min(skip, p.iov_len);
      rest_.append(static_cast<const char*>(p.iov_base) + from, p.iov_len - from);
      skip -= from;
    }
    return false;
  }

  void Wake() override {
    woken_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }

  enum class Woke : std::uint8_t { kHandedBack, kSilent, kGone };
  /// The stream's thread, parked on the board: sleeps until Publish hands the stream back,
  /// the client goes, or `silence` has passed without a write.
  Woke Sleep(Board& board, Board::Listener& listener, std::chrono::milliseconds silence) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          lastWrite_.load() + silence - std::chrono::steady_clock::now());
      pollfd watch[2] = {{socket_, POLLRDHUP, 0}, {wake_, POLLIN, 0}};
      const int n = left.count() > 0 ? ::poll(watch, 2, static_cast<int>(left.count())) : 0;
      if (n < 0 && errno == EINTR) continue;
      board.Unpark(listener);
      // From here Publish no longer calls the writer: its state is this thread's again.
      if (woken_) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = ::read(wake_, &count, sizeof count);
        woken_ = false;
      }
      if (n < 0 || failed_ || (watch[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        return Woke::kGone;
      }
      if (watch[1].revents != 0 || !rest_.empty()) return Woke::kHandedBack;
      if (std::chrono::steady_clock::now() - lastWrite_.load() >= silence) return Woke::kSilent;
      // Woken early (a write came just as the wait ran out): sleep on unless the board has
      // something for the thread after all.
      if (!board.Park(listener, *this)) return Woke::kHandedBack;
    }
  }

  /// What the socket did not take, written before anything else; false when the client has
  /// gone or takes nothing for the write timeout.
  bool WriteRest() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kWriteTimeoutS);
    while (!rest_.empty()) {
      const ssize_t n = ::send(socket_, rest_.data(), rest_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        rest_.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd watch{socket_, POLLOUT, 0};
      if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) == 0) {
        return false;
      }
    }
    Wrote();
    return true;
  }

  /// The stream's own thread wrote.
  void Wrote() { lastWrite_ = std::chrono::steady_clock::now(); }

 private:
  const int socket_, wake_;
  std::string rest_;
  bool failed_ = false;
  bool woken_ = false;
  std::atomic<std::chrono::steady_clock::time_point> lastWrite_{std::chrono::steady_clock::now()};
};

}  // namespace

struct HttpServer::Impl {
  Impl(Board& b, CommandQueue& c) : board(b), commands(c) {}

  Board& board;
  CommandQueue& commands;
  ServerOptions options;
  httplib::Server server;
  std::thread thread;
  std::atomic<int> streams{0};
  std::atomic<bool> stopping{false};
  int port = 0;
  int boundSocket = -1;  ///< the listening socket, as the library made it

  // The document is made on this side, once per snapshot however many clients ask, from
  // the texts of the frozen chunks made once each.
  std::mutex cacheMutex;
  std::shared_ptr<const Snapshot> cachedFor;
  std::shared_ptr<const Served> cached;
  DocumentWriter writer;

  std::shared_ptr<const Served> Document() {
    std::shared_ptr<const Snapshot> s = board.Latest();
    std::lock_guard lock(cacheMutex);
    if (!cached || cachedFor != s) {
      cached = Serve(writer.Text(*s), kDocumentType);
      cachedFor = std::move(s);
    }
    return cached;
  }

  bool Authorized(const httplib::Request& req, bool allowQuery) const {
    const std::string header = req.get_header_value("Authorization");
    if (!header.empty()) return TokenMatches(BearerToken(header), options.token);
    return allowQuery && req.has_param("token") &&
           TokenMatches(req.get_param_value("token"), options.token);
  }

  httplib::Server::HandlerResponse Check(const httplib::Request& req, httplib::Response& res) {
    NarrowCodings(req);
    const Route* route = nullptr;
    for (const Route& r : kRoutes) {
      if (r.path == req.path) route = &r;
    }
    if (route == nullptr) {
      Error(res, 404, "no such path: the page is at /, the API under /api/");
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool allowed =
        req.method == route->method || (route->method == "GET" && req.method == "HEAD");
    if (!allowed) {
      res.set_header("Allow", route->method == "GET" ? "GET, HEAD" : "POST");
      Error(res, 405, std::string(route->path) + " takes " + std::string(route->method));
      return httplib::Server::HandlerResponse::Handled;
    }
    // Without the token for reads, a request must come from a page of this machine: another
    // site's page whose name was rebound to 127.0.0.1 would otherwise read the position.
    if (!options.tokenForReads && req.has_header("Host") &&
        !IsLoopbackHost(req.get_header_value("Host"))) {
      Error(res, 403, "the Host header must name this machine (localhost or a loopback address)");
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool read = route->method == "GET" && route->path != "/";
    if (read && options.tokenForReads && !Authorized(req, true)) {
      res.set_header("WWW-Authenticate", "Bearer");
      Error(res, 401, "this server needs the token for reading too");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void Stream(const httplib::Request& req, httplib::Response& res) {
    std::uint64_t after = 0;
    std::string from = req.get_header_value("Last-Event-ID");
    const bool resumed = !from.empty();
    if (!resumed && req.has_param("after")) from = req.get_param_value("after");
    const std::uint64_t last = board.LastSeq();
    bool ahead = false;
    if (!from.empty()) {
      const auto [end, ec] = std::from_chars(from.data(), from.data() + from.size(), after);
      if (ec != std::errc() || end != from.data() + from.size()) {
        Error(res, 400, "\"after\" must be an event number");
        return;
      }
      ahead = after > last;
      if (ahead && !resumed) {
        // No event will ever fill the gap: waiting would send keep-alives for ever.
        Error(res, 400,
              "\"after\" is past the last event (" + std::to_string(last) +
                  "): read /api/state for the current number");
        return;
      }
    } else {
      after = last;
    }
    if (streams.fetch_add(1) >= kMaxStreams) {
      streams.fetch_sub(1);
      res.set_header("Retry-After", "2");
      Error(res, 503, "too many event streams open");
      return;
    }
    std::shared_ptr<Board::Listener> listener = board.Listen(after);
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    auto sent = std::make_shared<std::uint64_t>(after);
    auto first = std::make_shared<bool>(true);
    std::shared_ptr<DirectStream> direct = DirectStream::For(req);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sent, first, ahead, listener, direct](std::size_t, httplib::DataSink& sink) {
          if (stopping) return false;
          std::string text;
          if (*first) {
            text = "retry: 2000\n\n";
            *first = false;
            if (ahead) {
              // A browser resuming from an earlier session's numbers: it reads the document again.
              text += "event: reset\ndata: {}\n\n";
              sink.write(text.data(), text.size());
              sink.done();
              return true;
            }
          } else if (direct && board.Park(*listener, *direct)) {
            // Publish writes to the client itself while this thread sleeps.
            switch (direct->Sleep(board, *listener, kStreamPoll)) {
              case DirectStream::Woke::kGone:
                return false;
              case DirectStream::Woke::kHandedBack:
                // The rest first; then what the board kept meanwhile, or the end.
                if (!direct->WriteRest()) return false;
                break;
              case DirectStream::Woke::kSilent: {
                text = ": keep-alive\n\n";
                const bool wrote = sink.write(text.data(), text.size());
                direct->Wrote();
                return wrote;
              }
            }
          }
          switch (board.StreamText(*listener, kStreamPoll, kEventsPerWrite, text, *sent)) {
            case Board::Wait::kEvents:
              break;
            case Board::Wait::kTimeout:
              text += ": keep-alive\n\n";
              break;
            case Board::Wait::kTooOld:
              // The client fell too far behind: it should read the document again.
              text += "event: reset\ndata: {}\n\n";
              sink.write(text.data(), text.size());
              sink.done();
              return true;
            case Board::Wait::kClosed:
              text += "event: end\ndata: {}\n\n";
              sink.write(text.data(), text.size());
              sink.done();
              return true;
          }
          // A client that does not read makes this fail after the write timeout.
          const bool wrote = sink.write(text.data(), text.size());
          if (direct) direct->Wrote();
          return wrote;
        },
        [this, listener](bool) {
          board.Leave(listener);
          streams.fetch_sub(1);
        });
  }

  void Post(Command::Kind kind, const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, false)) {
      res.set_header("WWW-Authenticate", "Bearer");
      Error(res, 401,
            "commands need the token the host printed, as \"Authorization: Bearer TOKEN\"");
      return;
    }
    const std::string type = req.get_header_value("Content-Type");
    if (!(type == "application/json" || type.rfind("application/json;", 0) == 0) &&
        !(req.body.empty() && kind == Command::Kind::kEndFeature)) {
      Error(res, 415, "the body must be application/json");
      return;
    }
    Command command;
    std::string error;
    if (!ParseCommand(kind, req.body, command, error)) {
      Error(res, 400, error);
      return;
    }
    const CommandResult r = commands.Submit(std::move(command), kCommandTimeout);
    if (r.status >= 400) {
      Error(res, r.status, r.message);
      return;
    }
    res.status = r.status;
    Json j{{"ok", true}, {"message", r.message}};
    if (r.counter != 0) j["counter"] = r.counter;
    res.set_content(j.dump(), "application/json");
  }

  void Routes() {
    server.set_socket_options([this](socket_t sock) {
      httplib::default_socket_options(sock);
      boundSocket = sock;
    });
    server.new_task_queue = [] { return new Pool(); };
    server.set_payload_max_length(kMaxBodyBytes);
    server.set_read_timeout(3, 0);
    server.set_write_timeout(kWriteTimeoutS, 0);
    // One request per connection: a worker waits for a next request on a kept connection, so
    // clients that never read or send again (200 of them, refused streams included) would hold
    // the spare workers for seconds each and the page could not get the document.
    server.set_keep_alive_timeout(2);
    server.set_keep_alive_max_count(1);
    server.set_default_headers({{"Cache-Control", "no-store"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"}});
    server.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return Check(req, res); });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) Error(res, res.status, std::string(StatusText(res.status)));
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          Error(res, 500, "the server failed on this request");
        });
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy",
                     "default-src 'none'; script-src 'unsafe-inline'; style-src "
                     "'unsafe-inline'; connect-src 'self'; img-src 'self' data:; "
                     "frame-ancestors 'none'");
      res.set_content(LivePage(), kPageType);
    });
    server.Get("/api/state", [this](const httplib::Request& req, httplib::Response& res) {
      Send(req, res, *Document());
    });
    server.Get("/api/events",
               [this](const httplib::Request& req, httplib::Response& res) { Stream(req, res); });
    server.Post("/api/feature/start", [this](const httplib::Request& req, httplib::Response& res) {
      Post(Command::Kind::kStartFeature, req, res);
    });
    server.Post("/api/feature/end", [this](const httplib::Request& req, httplib::Response& res) {
      Post(Command::Kind::kEndFeature, req, res);
    });
    server.Post("/api/attribute", [this](const httplib::Request& req, httplib::Response& res) {
      Post(Command::Kind::kAttribute, req, res);
    });
  }
};

HttpServer::HttpServer(Board& board, CommandQueue& commands)
    : impl_(std::make_unique<Impl>(board, commands)) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(const ServerOptions& options, std::string& error) {
  impl_->options = options;
  impl_->Routes();
  const std::string host = options.address == "localhost" ? "127.0.0.1" : options.address;
  if (options.port == 0) {
    impl_->port = impl_->server.bind_to_any_port(host);
  } else {
    impl_->port = impl_->server.bind_to_port(host, options.port) ? options.port : -1;
  }
  if (impl_->port <= 0) {
    error = "cannot listen on " + options.address + ":" + std::to_string(options.port) +
            " (in use, or not an address of this machine)";
    return false;
  }
  // Listening again on a listening socket only changes its queue (Linux); no harm if it fails.
  if (impl_->boundSocket >= 0) ::listen(impl_->boundSocket, kListenBacklog);
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  return true;
}

int HttpServer::Port() const { return impl_->port; }

void HttpServer::Stop() {
  if (!impl_->thread.joinable()) return;
  impl_->stopping = true;
  impl_->board.Close();
  impl_->commands.Close();
  impl_->server.stop();
  impl_->thread.join();
}

}  // namespace kvora::live
