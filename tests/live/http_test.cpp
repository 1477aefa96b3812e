// The live server against what the network may send: malformed, oversized and unauthenticated
// requests, wrong methods and fields, many clients at once and a client that never reads; and
// the loop it serves, whose ticks must stay on time through all of it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "document/snapshot.hpp"
#include "live/board.hpp"
#include "live/host_live.hpp"
#include "live/http_server.hpp"
#include "platform/kernel/clock.hpp"
#include "platform/ui/message_loop.hpp"
#include "tests/live/http_client.hpp"

namespace kvora::live {
namespace {

using testing::BodyOf;
using testing::Connection;
using testing::Exchange;
using testing::StatusOf;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::uint32_t kTickMs = 50;

std::string Gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "(not gzip)";
  std::string out(std::size_t{64} << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "(not gzip)";
}

std::string HeaderOf(const std::string& answer, std::string_view name) {
  const std::string head = platform::AsciiLower(answer.substr(0, answer.find("\r\n\r\n")));
  const std::size_t at = head.find("\r\n" + std::string(name) + ": ");
  if (at == std::string::npos) return "";
  const std::size_t from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

std::size_t OpenFiles() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A session document of some size: an hour of fixes.
Snapshot BigSnapshot() {
  Snapshot s;
  SampleChunk chunk;
  for (int i = 0; i < 3600; ++i) {
    Sample x;
    x.t = 1.7e9 + i;
    x.hasPosition = true;
    x.eastingM = 688000 + i * 0.5;
    x.northingM = 7469000 + i * 0.25;
    x.pdop = 1.2;
    x.used = 8;
    chunk.push_back(x);
  }
  s.frozen.push_back(std::make_shared<const SampleChunk>(std::move(chunk)));
  for (int id = 1; id <= 12; ++id) s.sky.push_back({id, id * 30, id * 7, 30 + id, id % 2 == 0});
  return s;
}

// The server with a loop of its own that publishes a snapshot and drains commands each tick,
// as kvora-host does, and notes how late each tick came.
class LiveServerTest : public ::testing::Test {
 protected:
  void StartServer(bool tokenForReads = false) {
    filesBefore_ = OpenFiles();
    ServerOptions o;
    o.token = std::string(kToken);
    o.tokenForReads = tokenForReads;
    std::string error;
    ASSERT_TRUE(server_.Start(o, error)) << error;
    port_ = server_.Port();
  }

  void StartLoop(std::size_t eventBytes = 200) {
    loopThread_ = std::thread([this, eventBytes] {
      platform::MessageLoop loop(platform::SystemClock());
      const platform::WindowId w = loop.CreateWindow([&](const platform::Message&) {
        const auto now = std::chrono::steady_clock::now();
        {
          std::lock_guard lock(lateMutex_);
          if (lastTick_) {
            const double ms =
                std::chrono::duration<double, std::milli>(now - *lastTick_).count() - kTickMs;
            if (measuring_) lateness_.push_back(ms);
          }
          lastTick_ = now;
        }
        Snapshot s = base_;
        s.status.receiver = "tick";
        board_.Publish(std::move(s), {StreamEvent{0, "status", std::string(eventBytes, 'x')}});
        commands_.Drain([&](const Command& c) {
          std::lock_guard lock(commandMutex_);
          received_.push_back(c);
          return CommandResult{200, "done", 7};
        });
        if (stopLoop_) loop.PostQuit();
      });
      loop.SetTimer(w, 1, kTickMs);
      loop.Run();
    });
  }

  void TearDown() override {
    stopLoop_ = true;
    if (loopThread_.joinable()) loopThread_.join();
    server_.Stop();
    EXPECT_LE(OpenFiles(), filesBefore_) << "descriptors left open";
  }

  // Ticks' lateness over `seconds`, milliseconds, sorted.
  std::vector<double> MeasureLateness(double seconds) {
    {
      std::lock_guard lock(lateMutex_);
      lateness_.clear();
      measuring_ = true;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::lock_guard lock(lateMutex_);
    measuring_ = false;
    std::vector<double> out = lateness_;
    std::sort(out.begin(), out.end());
    return out;
  }

  static double Quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 1e9;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
  }

  std::string Post(std::string_view path, std::string_view body, std::string_view extra) {
    std::string r = "POST " + std::string(path) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + std::string(extra) +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    std::string(body);
    return Exchange(port_, r);
  }

  Board board_;
  CommandQueue commands_;
  HttpServer server_{board_, commands_};
  int port_ = 0;
  Snapshot base_ = BigSnapshot();
  std::size_t filesBefore_ = 0;

  std::thread loopThread_;
  std::atomic<bool> stopLoop_{false};
  std::mutex lateMutex_;
  std::optional<std::chrono::steady_clock::time_point> lastTick_;
  std::vector<double> lateness_;
  bool measuring_ = false;

  std::mutex commandMutex_;
  std::vector<Command> received_;
};

const std::string kAuth = "Authorization: Bearer " + std::string(kToken) + "\r\n";
const std::string kJson = "Content-Type: application/json\r\n";

TEST_F(LiveServerTest, BadRequestsGetTheirStatusAndChangeNothing) {
  StartServer();
  StartLoop();
  struct Case {
    std::string_view legend;
    std::string request;
    int status;
  };
  const std::string longHeader = "X-Long: " + std::string(10000, 'a') + "\r\n";
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"header too long", "GET / HTTP/1.1\r\n" + longHeader + "\r\n", 400},
      {"address too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"unknown path", "GET /nope HTTP/1.1\r\nConnection: close\r\n\r\n", 404},
      {"climbing path", "GET /../../etc/passwd HTTP/1.1\r\nConnection: close\r\n\r\n", 404},
      {"wrong method", "DELETE /api/state HTTP/1.1\r\nConnection: close\r\n\r\n", 405},
      {"post to the page", "POST / HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       405},
      {"get a command", "GET /api/feature/start HTTP/1.1\r\nConnection: close\r\n\r\n", 405},
      {"bad stream position", "GET /api/events?after=abc HTTP/1.1\r\nConnection: close\r\n\r\n",
       400},
      {"negative stream position", "GET /api/events?after=-1 HTTP/1.1\r\nConnection: close\r\n\r\n",
       400},
      // No event would ever come: the stream would send keep-alives for ever.
      {"stream position past the last event",
       "GET /api/events?after=99999999 HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
      // A page of another site whose name now points at this machine (DNS rebinding).
      {"rebound name",
       "GET /api/state HTTP/1.1\r\nHost: evil.example:8080\r\nConnection: close\r\n\r\n", 403},
      {"rebound name, page", "GET / HTTP/1.1\r\nHost: 203.0.113.9\r\nConnection: close\r\n\r\n",
       403},
      {"body too large",
       "POST /api/attribute HTTP/1.1\r\n" + kAuth + kJson +
           "Content-Length: 100000\r\nConnection: close\r\n\r\n{}",
       413},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusOf(Exchange(port_, c.request)), c.status) << c.legend;
  }

  struct Body {
    std::string_view legend;
    std::string_view path;
    std::string headers;
    std::string body;
    int status;
  };
  const Body bodies[] = {
      {"no token", "/api/feature/start", kJson, R"({"name":"pole"})", 401},
      {"wrong token", "/api/feature/start",
       kJson + "Authorization: Bearer 0123456789abcdef0123456789abcdee\r\n", R"({"name":"pole"})",
       401},
      {"short token", "/api/feature/start", kJson + "Authorization: Bearer 0123\r\n",
       R"({"name":"pole"})", 401},
      {"other scheme", "/api/feature/start",
       kJson + "Authorization: Basic " + std::string(kToken) + "\r\n", R"({"name":"pole"})", 401},
      {"not JSON", "/api/feature/start", kAuth + "Content-Type: text/plain\r\n",
       R"({"name":"pole"})", 415},
      {"broken JSON", "/api/feature/start", kAuth + kJson, R"({"name":)", 400},
      {"an array", "/api/feature/start", kAuth + kJson, R"(["pole"])", 400},
      {"name missing", "/api/feature/start", kAuth + kJson, R"({"height":10})", 400},
      {"name a number", "/api/feature/start", kAuth + kJson, R"({"name":5})", 400},
      {"name empty", "/api/feature/start", kAuth + kJson, R"({"name":""})", 400},
      {"name too long", "/api/feature/start", kAuth + kJson, R"({"name":"abcdefghijklmnopq"})",
       400},
      {"name beyond Latin-1", "/api/feature/start", kAuth + kJson, R"({"name":"\u0100"})", 400},
      {"control character", "/api/feature/start", kAuth + kJson, R"({"name":"a\nb"})", 400},
      {"unknown field", "/api/feature/start", kAuth + kJson, R"({"name":"a","x":1})", 400},
      {"height negative", "/api/feature/start", kAuth + kJson, R"({"name":"a","height":-1})", 400},
      {"height too big", "/api/feature/start", kAuth + kJson, R"({"name":"a","height":65536})",
       400},
      {"height fractional", "/api/feature/start", kAuth + kJson, R"({"name":"a","height":1.5})",
       400},
      {"end with fields", "/api/feature/end", kAuth + kJson, R"({"name":"a"})", 400},
      {"value missing", "/api/attribute", kAuth + kJson, R"({"name":"a"})", 400},
      {"value a list", "/api/attribute", kAuth + kJson, R"({"name":"a","value":[]})", 400},
  };
  for (const Body& b : bodies) {
    const std::string answer = Post(b.path, b.body, b.headers);
    EXPECT_EQ(StatusOf(answer), b.status) << b.legend << "\n" << answer;
    EXPECT_NE(BodyOf(answer).find("\"error\""), std::string::npos) << b.legend;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kTickMs));
  std::lock_guard lock(commandMutex_);
  EXPECT_TRUE(received_.empty()) << "a refused request reached the loop";
}

TEST_F(LiveServerTest, GoodCommandsReachTheLoopWithTheirFields) {
  StartServer();
  StartLoop();
  EXPECT_EQ(
      StatusOf(Post("/api/feature/start", R"({"name":"poste ç","height":150})", kAuth + kJson)),
      200);
  EXPECT_EQ(StatusOf(Post("/api/attribute", R"({"name":"material","value":""})",
                          kAuth + "Content-Type: application/json; charset=utf-8\r\n")),
            200);
  const std::string end = Post("/api/feature/end", "{}", kAuth + kJson);
  EXPECT_EQ(StatusOf(end), 200);
  EXPECT_NE(BodyOf(end).find("\"counter\":7"), std::string::npos) << end;
  std::lock_guard lock(commandMutex_);
  ASSERT_EQ(received_.size(), 3u);
  EXPECT_EQ(received_[0].kind, Command::Kind::kStartFeature);
  EXPECT_EQ(received_[0].name, "poste ç");
  EXPECT_EQ(received_[0].heightCm, 150);
  EXPECT_EQ(received_[1].kind, Command::Kind::kAttribute);
  EXPECT_EQ(received_[1].name, "material");
  EXPECT_EQ(received_[1].value, "");
  EXPECT_EQ(received_[2].kind, Command::Kind::kEndFeature);
}

TEST_F(LiveServerTest, PublicServerWantsTheTokenForReading) {
  StartServer(true);
  StartLoop();
  const std::string get = " HTTP/1.1\r\nConnection: close\r\n";
  EXPECT_EQ(StatusOf(Exchange(port_, "GET /api/state" + get + "\r\n")), 401);
  EXPECT_EQ(StatusOf(Exchange(port_, "GET /api/events" + get + "\r\n")), 401);
  EXPECT_EQ(StatusOf(Exchange(port_, "GET /api/state?token=nope" + get + "\r\n")), 401);
  EXPECT_EQ(StatusOf(Exchange(port_, "GET /api/state?token=" + std::string(kToken) + get + "\r\n")),
            200);
  EXPECT_EQ(StatusOf(Exchange(port_, "GET /api/state" + get + kAuth + "\r\n")), 200);
  // The page itself holds no data.
  EXPECT_EQ(StatusOf(Exchange(port_, "GET /" + get + "\r\n")), 200);
}

// Browsers offer brotli, which the library would make at its slowest setting for every client:
// the document goes gzipped (made once) or plain, the page gzipped or plain, never brotli.
TEST_F(LiveServerTest, AnswersAreGzippedOrPlainWhateverTheClientOffers) {
  StartServer();
  board_.Publish(base_, {});  // one snapshot, so that every answer holds the same document
  const auto get = [&](std::string_view path, std::string_view codings) {
    std::string r = "GET " + std::string(path) + " HTTP/1.1\r\nConnection: close\r\n";
    if (!codings.empty()) r += "Accept-Encoding: " + std::string(codings) + "\r\n";
    return Exchange(port_, r + "\r\n");
  };
  for (const std::string_view path : {"/api/state", "/"}) {
    const std::string plain = BodyOf(get(path, ""));
    ASSERT_GT(plain.size(), 1000u) << path;
    struct Case {
      std::string_view codings, encoding;
    };
    for (const Case& c :
         {Case{"gzip, deflate, br", "gzip"}, Case{"br;q=1.0, gzip;q=0.5", "gzip"}, Case{"br", ""},
          Case{"GZIP", "gzip"}, Case{"gzip;q=0", ""}, Case{"identity", ""}}) {
      const std::string answer = get(path, c.codings);
      EXPECT_EQ(StatusOf(answer), 200) << path << " " << c.codings;
      EXPECT_EQ(HeaderOf(answer, "content-encoding"), c.encoding) << path << " " << c.codings;
      const std::string body = BodyOf(answer);
      EXPECT_EQ(c.encoding.empty() ? body : Gunzip(body), plain) << path << " " << c.codings;
    }
  }
}

TEST_F(LiveServerTest, StreamResumesAfterAnEventAndSaysWhenItIsTooOld) {
  StartServer();
  for (int i = 0; i < 10; ++i) board_.Publish(Snapshot{}, {StreamEvent{0, "status", "{}"}});
  Connection c(port_);
  ASSERT_TRUE(c.Send("GET /api/events?after=7 HTTP/1.1\r\n\r\n"));
  const std::string got = c.Read(3, "id: 10\n");
  EXPECT_EQ(StatusOf(got), 200);
  EXPECT_EQ(got.find("id: 7\n"), std::string::npos);
  EXPECT_NE(got.find("id: 8\nevent: status\ndata: {}\n\n"), std::string::npos) << got;
  EXPECT_NE(got.find("id: 10\n"), std::string::npos);

  for (std::size_t i = 0; i < Board::kKeptEvents; ++i) {
    board_.Publish(Snapshot{}, {StreamEvent{0, "status", "{}"}});
  }
  Connection old(port_);
  ASSERT_TRUE(old.Send("GET /api/events HTTP/1.1\r\nLast-Event-ID: 3\r\n\r\n"));
  EXPECT_NE(old.Read(3, "event: reset").find("event: reset"), std::string::npos);

  // A browser resuming with numbers of an earlier session (the host was started again) is told
  // to read the document again rather than kept waiting for events that will never come.
  Connection earlier(port_);
  ASSERT_TRUE(earlier.Send("GET /api/events HTTP/1.1\r\nLast-Event-ID: 99999\r\n\r\n"));
  const std::string reset = earlier.Read(3, "event: reset");
  EXPECT_EQ(StatusOf(reset), 200);
  EXPECT_NE(reset.find("event: reset"), std::string::npos) << reset;
}

TEST_F(LiveServerTest, StreamsBeyondTheLimitAreRefusedAtOnceAndTheDocumentStaysReachable) {
  StartServer();
  StartLoop();
  // 200 clients that ask for the event stream and never read: the first streams hold their
  // workers, the rest are answered 503 and let go, and the page still gets the document.
  constexpr int kClients = 200;
  std::vector<std::unique_ptr<Connection>> stuck;
  for (int i = 0; i < kClients; ++i) {
    stuck.push_back(std::make_unique<Connection>(port_, 4096));
    ASSERT_TRUE(stuck.back()->Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 3; ++i) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(StatusOf(Exchange(port_, "GET /api/state HTTP/1.1\r\nConnection: close\r\n\r\n", 5)),
              200);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1)) << i;
  }
  // The refused ones were told so and closed; the others stream.
  int refused = 0;
  for (const auto& c : stuck) {
    const std::string got = c->Read(0.05, "\r\n\r\n");
    if (StatusOf(got) == 503) {
      ++refused;
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    }
  }
  EXPECT_EQ(refused, kClients - HttpServer::kMaxStreams);
}

TEST_F(LiveServerTest, FiftyClientsDoNotDelayTicks) {
  StartServer();
  StartLoop();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::vector<double> quiet = MeasureLateness(3.0);

  constexpr int kClients = 50;
  std::atomic<bool> stop{false};
  std::atomic<int> streamsWithEvents{0}, documents{0}, failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      Connection stream(port_);
      if (!stream.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) ++failures;
      bool counted = false;
      while (!stop) {
        const std::string got = stream.Read(0.1);
        if (!counted && got.find("event: status") != std::string::npos) {
          counted = true;
          ++streamsWithEvents;
        }
        const std::string doc =
            Exchange(port_, "GET /api/state HTTP/1.1\r\nConnection: close\r\n\r\n", 5);
        if (StatusOf(doc) == 200) {
          ++documents;
        } else {
          ++failures;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::vector<double> busy = MeasureLateness(4.0);
  stop = true;
  for (std::thread& t : clients) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(streamsWithEvents.load(), kClients);
  EXPECT_GT(documents.load(), kClients);
  ASSERT_GT(quiet.size(), 20u);
  ASSERT_GT(busy.size(), 20u);
  // Lateness in ms: the median and the 95th percentile stay where they were without clients.
  EXPECT_LT(Quantile(busy, 0.5), Quantile(quiet, 0.5) + 10.0)
      << "quiet median " << Quantile(quiet, 0.5) << ", busy median " << Quantile(busy, 0.5);
  EXPECT_LT(Quantile(busy, 0.95), Quantile(quiet, 0.95) + 25.0)
      << "quiet p95 " << Quantile(quiet, 0.95) << ", busy p95 " << Quantile(busy, 0.95);
}

TEST_F(LiveServerTest, ClientThatNeverReadsIsDroppedAndHoldsNobodyUp) {
  StartServer();
  StartLoop(64 * 1024);  // large events fill the stuck client's buffers quickly
  Connection stuck(port_, 4096);
  ASSERT_TRUE(stuck.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // A client that connects and says nothing at all.
  Connection silent(port_);
  ASSERT_TRUE(silent.Ok());

  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(StatusOf(Exchange(port_, "GET /api/state HTTP/1.1\r\nConnection: close\r\n\r\n")), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  const std::vector<double> late = MeasureLateness(2.0);
  EXPECT_LT(Quantile(late, 0.95), 40.0);

  // The silent one is let go after the read timeout; the stuck one after the write timeout,
  // which we wait out before reading what it was sent (reading earlier would unblock it).
  EXPECT_TRUE(silent.ClosedByPeer(10));
  std::this_thread::sleep_for(std::chrono::seconds(8));
  EXPECT_TRUE(stuck.ClosedByPeer(10));
}

// A client slower than the events: the socket takes part of a publication, the stream's thread
// writes the rest, and the client still reads every event whole, in order, in well-formed chunks.
TEST_F(LiveServerTest, SlowReaderGetsEveryEventWholeAndInOrder) {
  constexpr std::size_t kEventBytes = 256 * 1024;
  StartServer();
  StartLoop(kEventBytes);
  Connection slow(port_, 4096);
  ASSERT_TRUE(slow.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string got;
  for (int i = 0; i < 4; ++i) {
    // Not read for a while: more is published than the sockets hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    got += slow.Read(0.5);
  }
  const std::size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << got.substr(0, 200);
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  std::string body;
  std::size_t at = head + 4;
  for (;;) {
    const std::size_t eol = got.find("\r\n", at);
    if (eol == std::string::npos) break;
    const std::size_t size = std::stoul(got.substr(at, eol - at), nullptr, 16);
    if (got.size() < eol + 2 + size + 2) break;  // the chunk being read when we stopped
    ASSERT_EQ(got.substr(eol + 2 + size, 2), "\r\n") << "a chunk's end at " << at;
    body += got.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
  const std::string event = "\nevent: status\ndata: " + std::string(kEventBytes, 'x') + "\n\n";
  std::uint64_t expected = 0;
  int events = 0;
  for (std::size_t id = body.find("id: "); id != std::string::npos; id = body.find("id: ", id)) {
    const std::size_t end = body.find('\n', id);
    const std::uint64_t n = std::stoull(body.substr(id + 4, end - id - 4));
    if (expected != 0) {
      EXPECT_EQ(n, expected);
    }
    expected = n + 1;
    if (body.compare(end, event.size(), event) != 0) break;  // the last, cut off
    ++events;
    id = end;
  }
  EXPECT_GT(events, 5);
}

// The host's side: page commands become the host's statements, refused when they would be lost,
// and what the page typed is taken literally (never expanded from the environment).
TEST(HostLive, PageCommandsBecomeLiteralStatements) {
  HostLive live(1, false);
  std::string error;
  ASSERT_TRUE(live.Start("0", false, error)) << error;
  EXPECT_EQ(live.Url().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_NE(live.Url().find("/#token=" + live.Token()), std::string::npos);
  const std::string auth = "Authorization: Bearer " + live.Token() + "\r\n";
  auto post = [&](std::string_view path, std::string_view body) {
    return Exchange(live.Port(), "POST " + std::string(path) +
                                     " HTTP/1.1\r\nConnection: close\r\n" + auth + kJson +
                                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                     std::string(body));
  };
  std::vector<host::ScriptStatement> ran;
  auto loopFor = [&](std::function<std::string()> request) {
    std::string answer;
    std::thread client([&] { answer = request(); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end && answer.empty()) {
      live.DrainCommands([&](const host::ScriptStatement& st) {
        ran.push_back(st);
        std::vector<std::string> texts;
        for (const host::ScriptValue& v : st.args) {
          std::string text;
          if (v.kind == host::ScriptValue::Kind::kInteger) {
            text = std::to_string(v.integer);
          } else {
            host::ExpandString(
                v.text, [](std::string_view) { return std::string("SECRET"); }, text, error);
          }
          texts.push_back(text);
        }
        live.OnCall(host::ReadControlCall(st.name, false, texts), 0);
        return true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    client.join();
    return answer;
  };
  EXPECT_EQ(StatusOf(loopFor([&] { return post("/api/feature/start", R"({"name":"x"})"); })), 409)
      << "no recording: nothing would be kept";
  const std::vector<std::string> record = {"0/tmp/x.pgl", "1", "0", "0"};
  live.OnCall(host::ReadControlCall("IniciaArq", false, record), 0);
  EXPECT_EQ(StatusOf(loopFor([&] { return post("/api/feature/end", "{}"); })), 409);
  EXPECT_EQ(
      StatusOf(loopFor([&] { return post("/api/feature/start", R"({"name":"${HOME}$$"})"); })),
      200);
  EXPECT_EQ(StatusOf(loopFor([&] { return post("/api/feature/start", R"({"name":"y"})"); })), 409);
  EXPECT_EQ(StatusOf(loopFor(
                [&] { return post("/api/attribute", R"({"name":"${A}","value":"${B}"})"); })),
            200);
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0].name, "GravaFeicao");
  ASSERT_EQ(ran[0].args.size(), 4u);
  EXPECT_EQ(ran[0].args[0].integer, 5);
  EXPECT_EQ(ran[0].args[1].integer, 1);
  std::string expanded;
  ASSERT_TRUE(host::ExpandString(
      ran[0].args[3].text, [](std::string_view) { return std::string("SECRET"); }, expanded,
      error));
  EXPECT_EQ(expanded, "${HOME}$$");
  EXPECT_EQ(ran[1].name, "GravaAtrib");
}

}  // namespace
}  // namespace kvora::live
