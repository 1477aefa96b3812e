// Headless Chromium driven over its DevTools pipe (fd 3 in, fd 4 out, messages ending in a NUL):
// open a page, run script in it, wait for what it shows, click its buttons, take a screenshot.
// Only what the tests need, each step with a timeout.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kvora::live::testing {

class Browser {
 public:
  using json = nlohmann::json;

  Browser() = default;
  ~Browser() { Quit(); }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  bool Start(const std::string& program, const std::string& profile, const std::string& errPath,
             int width, int height) {
    int toChrome[2], fromChrome[2];
    if (::pipe2(toChrome, O_CLOEXEC) != 0 || ::pipe2(fromChrome, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv = {
        program,
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--no-first-run",
        "--disable-extensions",
        "--disable-background-networking",
        "--hide-scrollbars",
        "--remote-debugging-pipe",
        "--user-data-dir=" + profile,
        "--window-size=" + std::to_string(width) + "," + std::to_string(height),
        "about:blank"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, toChrome[0], 3);
    posix_spawn_file_actions_adddup2(&actions, fromChrome[1], 4);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChrome[0]);
    ::close(fromChrome[1]);
    out_ = toChrome[1];
    in_ = fromChrome[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  /// A DevTools call; its "result", or nothing on an error or after `seconds`.
  std::optional<json> Call(const std::string& method, json params = json::object(),
                           double seconds = 30) {
    json m{{"id", ++id_}, {"method", method}, {"params", std::move(params)}};
    if (!session_.empty()) m["sessionId"] = session_;
    const std::string text = m.dump() + '\0';
    if (::write(out_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      std::size_t zero;
      while ((zero = buffer_.find('\0')) != std::string::npos) {
        json reply = json::parse(buffer_.substr(0, zero), nullptr, false);
        buffer_.erase(0, zero + 1);
        if (reply.is_object() && reply.value("id", -1) == id_) {
          if (reply.contains("error")) return {};
          return reply["result"];
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{in_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[65536];
      const ssize_t n = ::read(in_, buf, sizeof buf);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  /// Opens `url` in a new page and attaches to it.
  bool Open(const std::string& url) {
    session_.clear();
    const auto target = Call("Target.createTarget", {{"url", url}});
    if (!target) return false;
    const auto attached =
        Call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}});
    if (!attached) return false;
    session_ = (*attached)["sessionId"];
    return true;
  }

  /// The value of an expression in the page (promises awaited); null on failure.
  json Evaluate(const std::string& expression) {
    const auto r =
        Call("Runtime.evaluate",
             {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (!r || r->contains("exceptionDetails")) return nullptr;
    return (*r)["result"].value("value", json());
  }

  /// Waits until the expression is true in the page.
  bool WaitFor(const std::string& expression, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (Evaluate(expression) == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  /// A PNG of the page as it shows now.
  bool Screenshot(const std::string& path) {
    const auto r = Call("Page.captureScreenshot", {{"format", "png"}});
    if (!r || !r->contains("data")) return false;
    const std::string png = Base64((*r)["data"].get<std::string>());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << png;
    return !png.empty();
  }

  void Quit() {
    if (pid_ <= 0) return;
    session_.clear();
    Call("Browser.close", json::object(), 5);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid_ = -1;
    ::close(in_);
    ::close(out_);
  }

 private:
  static std::string Base64(const std::string& text) {
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (const char c : text) {
      int d = -1;
      if (c >= 'A' && c <= 'Z') d = c - 'A';
      if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
      if (c >= '0' && c <= '9') d = c - '0' + 52;
      if (c == '+') d = 62;
      if (c == '/') d = 63;
      if (d < 0) continue;
      value = (value << 6) | static_cast<unsigned>(d);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((value >> bits) & 0xFF));
      }
    }
    return out;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int id_ = 0;
  std::string session_;
  std::string buffer_;
};

}  // namespace kvora::live::testing
