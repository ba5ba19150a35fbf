#pragma once
// HttpServer: listens on TCP and serves every connection as an asynchronous
// HttpSession (keep-alive, one request after the other) on a few I/O
// threads, each running an io_context of its own that holds its share of the
// connections. Connections cost memory, not threads: a handler that may wait
// (a restore waiting for a compression, a file answer waiting for an image's
// lock) runs on a small bounded pool and the session resumes on its own
// thread once it has answered.
//
// While every listen address is on the loopback interface, a request whose
// Host header does not name the loopback interface is answered 403 before
// it reaches the handler (see IsLoopbackHost): a web page that got its own
// DNS name to point at 127.0.0.1 cannot talk to the server.

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/util/error.hpp"
#include "app/web/conn.hpp"

namespace web {

class PeerCheck;

// Handler answers one request through the connection. It must send exactly
// one response unless it hijacks the connection.
using Handler = std::function<void(Request&, Conn&)>;

// WaitPredicate tells whether the handler may block on the request (it then runs
// on the blocking pool) or answers at once (it then runs on the connection's
// I/O thread). Without one, every request goes to the pool.
using WaitPredicate = std::function<bool(const Request&)>;

// Deadlines bounds each step of a connection (see HttpSession).
struct Deadlines {
  std::chrono::milliseconds Idle{std::chrono::seconds(120)};  // for a request to begin
  std::chrono::milliseconds Header{std::chrono::seconds(15)};  // the rest of its head
  std::chrono::milliseconds Body{std::chrono::seconds(60)};
  std::chrono::milliseconds Write{std::chrono::seconds(30)};  // for every write

  // Watch is the shortest of them.
  std::chrono::milliseconds Watch() const { return std::min({Idle, Header, Body, Write}); }
};

// Largest request body accepted; a larger one gets 413.
inline constexpr std::uint64_t kBodyLimit = 16 * 1024 * 1024;

// I/O threads, one io_context each: max(2, hardware threads), at most 8.
unsigned IoThreads();
// Threads of the blocking pool.
inline constexpr unsigned kPoolThreads = 16;

class HttpServer {
 public:
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listen binds every host of `hosts` at `port` ("" for all interfaces,
  // IPv4 and IPv6; "::" likewise takes IPv4 too). With port 0 the first
  // host gets a free port and the others the same one.
  // Errors read like "listen tcp :8080: bind: Address already in use".
  static util::Result<std::unique_ptr<HttpServer>> Listen(const std::vector<std::string>& hosts, std::int64_t port);

  // Port is the port actually bound (useful when 0 was asked for).
  std::uint16_t Port() const;

  // ChecksHost tells whether requests must carry a loopback Host header,
  // which is the case when every listen address is a loopback address.
  bool ChecksHost() const;

  // Io is the first I/O context, which also runs the acceptors; others may
  // use it for their own asynchronous work (signals).
  boost::asio::io_context& Io();

  // Serve runs the sessions on IoThreads() threads, the calling one among
  // them, until Shutdown is called (then it returns no error) or accepting
  // fails. Call it once.
  util::Error Serve(Handler handler, WaitPredicate mayWait = nullptr);

  // CheckPeers makes every accepted connection pass `check` (the owner of
  // the peer's socket) before anything is read from it; a refused one is
  // answered 403 and closed. Call it before Serve; without it every peer is
  // served.
  void CheckPeers(std::shared_ptr<PeerCheck> check);

  // SetDeadlines replaces the default deadlines; call it before Serve.
  void SetDeadlines(Deadlines deadlines);

  // StopAccepting closes the listening sockets; sessions go on. Thread-safe.
  void StopAccepting();

  // Shutdown stops accepting, waits for the handlers running on the pool,
  // then stops every session; Serve returns. Thread-safe; call it before
  // destroying a server that is serving.
  void Shutdown();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
