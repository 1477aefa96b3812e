// The live view's HTTP server: the page, the session document, the event stream and the page's
// commands, on a thread pool of its own. It reads only what the board holds and reaches the
// control only through the command queue. The one file that knows the HTTP library.
#pragma once

#include <memory>
#include <string>

#include "live/board.hpp"

namespace kvora::live {

struct ServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  ///< 0: a free one
  /// Reads need the token too (--http-public); commands always need it.
  bool tokenForReads = false;
  std::string token;
};

class HttpServer {
 public:
  /// Event streams served at once; more are answered 503 so that the pool keeps threads for
  /// the page, the document and the commands.
  static constexpr int kMaxStreams = 64;

  HttpServer(Board& board, CommandQueue& commands);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Binds and starts serving on its own thread; false with a sentence when it cannot bind.
  bool Start(const ServerOptions& options, std::string& error);
  /// The port bound (useful with port 0).
  int Port() const;
  /// Ends every stream and request and joins the threads.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvora::live
