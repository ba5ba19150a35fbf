#pragma once
// WebSocketSession: one event-channel client after a successful handshake
// check. It runs on the I/O context of the HTTP connection it came from,
// which one thread runs: every step happens on that thread, other threads
// reach it only by posting (Send, Close), and an outgoing queue keeps one
// write in flight.
//
// Life: Run -> Beast accept (101) -> WebSocketAPI: join the connection set,
// read one message -> "!!!", leave the set, "xxx", close the socket ->
// `ended` is called. The session owns its stream and is kept alive by its
// pending handlers.
//
// Bounds:
//   - A closing handshake (the client's close frame, a protocol error such as
//     an unmasked frame answered with 1002, or a close this side started)
//     lasts at most kCloseDeadline; then the socket is closed, whatever the
//     client does. Beast's own handshake_timeout does not cover a close that
//     its read starts (the read never re-arms its timer once it is closing,
//     and its teardown waits for the client's end of stream), hence our own
//     watch timer.
//   - A client that falls behind by more than kMaxQueued messages or
//     kMaxQueuedBytes leaves the set at once and is closed with 1008.

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/web/conn.hpp"

namespace web {

inline constexpr std::size_t kMaxQueued = 1000;
inline constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
inline constexpr std::chrono::seconds kCloseDeadline{4};  // plus at most one watch period (1 s)

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  // `stream` is the HTTP connection's, on its I/O context. `remote` is the
  // client's host:port for the log, `protocol` the one sub-protocol to echo
  // (or empty). `ended` is called once the session has ended, whichever way.
  WebSocketSession(beast::tcp_stream&& stream, std::string remote, std::string protocol,
                   std::function<void()> ended);
  ~WebSocketSession();

  // Run answers the upgrade request `req` (already checked) with 101 and
  // then runs WebSocketAPI. Call once.
  void Run(Request req);

  // Send queues one text message for the client. Thread-safe and never
  // blocks; a message for a session that has left the set is dropped.
  void Send(std::shared_ptr<const std::string> text);

  // Close starts the closing handshake with `code` (1001 when the server
  // stops). Thread-safe.
  void Close(boost::beast::websocket::close_code code);

 private:
  void onAccept(beast::error_code ec);
  // WebSocketAPI is the endpoint of one connection: add it to the connection
  // set, log "+++", wait for one message (Beast answers pings and ignores
  // pongs meanwhile); onRead logs "!!!" with the outcome, takes it out of
  // the set, logs "xxx" and closes the socket without a close frame.
  void WebSocketAPI();
  void onRead(beast::error_code ec, std::size_t bytes);
  void onSend(std::shared_ptr<const std::string> text);
  void doWrite();
  void onWrite(beast::error_code ec, std::size_t bytes);
  void doClose(boost::beast::websocket::close_code code);
  void doWatch();
  void onWatch(beast::error_code ec);
  // leave logs "!!! why", takes the session out of the set and logs "xxx",
  // once.
  void leave(const std::string& why);
  void closeSocket();
  void end();

  boost::beast::websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer watch_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;  // the front is being written while writing_
  std::size_t queuedBytes_ = 0;
  std::string remote_;
  std::string protocol_;
  Request req_;
  std::function<void()> ended_;
  std::optional<std::chrono::steady_clock::time_point> closeBy_;  // set once closing has begun
  std::optional<boost::beast::websocket::close_code> closeAfterWrite_;
  bool writing_ = false;
  bool closing_ = false;  // this side has started a close
  bool joined_ = false;   // added to the set
  bool accepted_ = false; // the 101 is out: events may be written
  boost::beast::websocket::close_code pendingClose_ = boost::beast::websocket::close_code::going_away;
  bool left_ = false;     // taken out of the set, "xxx" logged
  bool finished_ = false; // the read has ended; nothing more is written
};

}  // namespace web
