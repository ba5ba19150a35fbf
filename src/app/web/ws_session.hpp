#pragma once
// WebSocketSession: one event-channel client after a successful handshake
// check. The HTTP server serves a connection with blocking I/O on a thread
// of its own, but a WebSocket is written by the broadcaster while its reader
// waits, and a Beast stream takes neither a blocking read and a blocking
// write from two threads nor two writes at once. So the session runs
// asynchronously on the event channel's io_context, on a strand of its own:
// every step happens on that strand, other threads reach it only by posting
// (Send), and an outgoing queue keeps one write in flight.
//
// Life: Run -> Beast accept (101) -> WebSocketAPI: join the connection set,
// read one message -> leave the set, close the socket -> `done` is fulfilled.
// The session owns its stream and is kept alive by its pending handlers.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/web/conn.hpp"

namespace web {

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  // `socket` must be bound to a strand of the event channel's io_context.
  // `remote` is the client's host:port for the log, `protocol` the one
  // sub-protocol to echo (or empty). `done` is fulfilled when the session has
  // ended, whichever way.
  WebSocketSession(tcp::socket&& socket, std::string remote, std::string protocol, std::promise<void> done);
  ~WebSocketSession();

  // Run answers the upgrade request `req` (already checked) with 101 and
  // then runs WebSocketAPI. Call once, from any thread.
  void Run(const Request& req);

  // Send queues one text message for the client. Thread-safe and never
  // blocks; a message for a session that has ended, or whose write fails,
  // is dropped.
  void Send(std::shared_ptr<const std::string> text);

 private:
  void onAccept(beast::error_code ec);
  // WebSocketAPI is the endpoint of one connection: add it to the connection
  // set, log "+++", wait for one message (Beast answers pings and ignores
  // pongs meanwhile), log "!!!" with the outcome, take it out of the set, log
  // "xxx", close the socket without a close frame.
  void WebSocketAPI();
  void onRead(beast::error_code ec, std::size_t bytes);
  void onSend(std::shared_ptr<const std::string> text);
  void doWrite();
  void onWrite(beast::error_code ec, std::size_t bytes);
  void end();

  boost::beast::websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::vector<std::shared_ptr<const std::string>> queue_;
  std::string remote_;
  std::string protocol_;
  Request req_;
  std::promise<void> done_;
  bool closed_ = false;  // the endpoint has ended; nothing more is written
  bool doneFulfilled_ = false;
};

}  // namespace web
