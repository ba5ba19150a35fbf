#pragma once
// HttpSession: one HTTP connection, served asynchronously on the one thread
// that runs its I/O context. It reads one request at a time, hands it to the
// handler (on that thread, or on the blocking pool when the handler may
// wait), writes the buffered answer and reads the next one, until the
// client or the answer ends the connection. It owns its stream and buffer;
// every pending step holds it alive through shared_from_this.
//
// Deadlines (Deadlines, set per server), each set before its step:
//   - waiting for a request to begin (a fresh or kept-alive connection):
//     Idle, then the connection is closed;
//   - the rest of the request's head once its first byte is in: Header, so
//     a client that trickles its header is dropped;
//   - the body: Body;
//   - every write: Write, so a client that accepts no bytes for that long is
//     disconnected (and a handler waiting on a flush is released).
// No deadline runs while the handler works.
// A step's deadline is a time kept in the session; one timer per session
// watches it and closes the socket once it has passed. The timer is armed
// at most Deadlines::Watch() ahead, the shortest deadline, and re-armed
// when it finds the deadline moved on. So the watch never fires after a
// deadline has passed, and setting one costs no system call: a timer of
// the stream re-armed for every step cost two per request, a sixth of the
// server's rate at two connections.
// Limits: a header over 64 KiB gets 431, a body over kBodyLimit 413, a
// request that cannot be parsed or whose head breaks the rules of
// CheckRequestHead (two Host headers, a bad port) 400; each closes the
// connection. A body is read only when its cost fits the process's body
// budget; otherwise the answer is 503 at once, before any 100 Continue.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/web/body_budget.hpp"
#include "app/web/http_server.hpp"

namespace web {


// Service is what every session of one server shares.
struct Service {
  Handler Handle;
  std::shared_ptr<PeerCheck> Peers;  // null: every peer is served
  WaitPredicate Waits;
  bool CheckHost = false;
  net::thread_pool* Pool = nullptr;
  Deadlines Limits;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // `socket` must be bound to an I/O context that one thread runs.
  HttpSession(tcp::socket&& socket, std::shared_ptr<const Service> service);

  // Run starts reading requests.
  void Run();
  // Refuse answers 403 without reading anything and closes: the peer may
  // not use the server.
  void Refuse();

 private:
  void doWaitRequest();
  void onRequestBegins(beast::error_code ec, std::size_t bytes);
  void doReadHeader();
  void onReadHeader(beast::error_code ec, std::size_t bytes);
  void onContinue(beast::error_code ec, std::size_t bytes);
  void doReadBody();
  void onRequest(beast::error_code ec, std::size_t bytes);
  void handle(std::shared_ptr<Request> req);
  void onHandled(const std::shared_ptr<Conn>& conn, bool keepAlive);
  void doWrite(bool close);
  void onWrite(bool close, beast::error_code ec, std::size_t bytes);
  // refuse writes a short plain-text answer and closes the connection.
  void refuse(http::status status, unsigned version, std::string body);
  // flushFromPool writes `bytes` from a pool thread and waits for the write.
  bool flushFromPool(std::string& bytes);
  // expiresAfter sets the deadline of the next step; noDeadline lifts it
  // while the handler runs.
  void expiresAfter(std::chrono::steady_clock::duration d);
  void noDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  void armWatch();
  void onWatch(beast::error_code ec);
  void close();

  tcp::socket socket_;
  net::steady_timer watch_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool watching_ = false;
  bool ended_ = false;  // closed, or handed over
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<const Service> service_;
  std::string remote_;
  std::string out_;  // the answer being written
  std::shared_ptr<const std::string> outTail_;  // and the shared bytes after it
  // What the request being read or handled holds of the body budget; given
  // back once its answer is handed over.
  std::optional<BodyBudget::Lease> lease_;
};

}  // namespace web
