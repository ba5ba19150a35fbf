#pragma once
// HttpSession: one HTTP connection, served asynchronously on its own strand.
// It reads one request at a time, hands it to the handler (on the strand, or
// on the blocking pool when the handler may wait), writes the buffered
// answer and reads the next one, until the client or the answer ends the
// connection. It owns its stream and buffer; every pending step holds it
// alive through shared_from_this.
//
// Deadlines, each set on the stream before its step:
//   - waiting for a request to begin (a fresh or kept-alive connection):
//     kIdleTimeout, then the connection is closed;
//   - the rest of the request's head once its first byte is in:
//     kHeaderDeadline, so a client that trickles its header is dropped;
//   - the body: kBodyDeadline;
//   - every write: kWriteDeadline, so a client that accepts no bytes for that
//     long is disconnected (and a handler waiting on a flush is released).
// Limits: a header over 64 KiB gets 431, a body over kBodyLimit 413, a
// request that cannot be parsed or whose head breaks the rules of
// CheckRequestHead (two Host headers, a bad port) 400; each closes the
// connection. A body is read only when its cost fits the process's body
// budget; otherwise the answer is 503 at once, before any 100 Continue.

#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/web/body_budget.hpp"
#include "app/web/http_server.hpp"

namespace web {

inline constexpr std::chrono::seconds kIdleTimeout{120};
inline constexpr std::chrono::seconds kHeaderDeadline{15};
inline constexpr std::chrono::seconds kBodyDeadline{60};
inline constexpr std::chrono::seconds kWriteDeadline{30};

// Service is what every session of one server shares.
struct Service {
  Handler Handle;
  std::shared_ptr<PeerCheck> Peers;  // null: every peer is served
  WaitPredicate Waits;
  bool CheckHost = false;
  net::thread_pool* Pool = nullptr;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // `socket` must be bound to a strand of the server's io_context.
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
  void close();

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<const Service> service_;
  std::string remote_;
  std::string out_;  // the answer being written
  // What the request being read or handled holds of the body budget; given
  // back once its answer is handed over.
  std::optional<BodyBudget::Lease> lease_;
};

}  // namespace web
