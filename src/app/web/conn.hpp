#pragma once
// Conn: the handler's side of one request on a connection. Handlers answer
// through it (Send, Answer, SendHeader, Write) as if they wrote to the
// socket, but the bytes are buffered: the HTTP session writes them
// asynchronously once the handler has returned. A handler that runs on the
// blocking pool may answer with more than fits a buffer (a large file): past
// kFlushAt bytes, Write hands the buffer to the session's thread and waits
// until the client has taken it, bounded by the session's write deadline, so
// no I/O thread ever blocks on a slow client.
//
// A Conn made without a session (tests) only buffers; Pending() holds what
// the handler wrote. A Conn is used by one handler at a time; not
// thread-safe.

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace web {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

using Request = http::request<http::string_body>;

// Buffered bytes beyond which a Conn with a flusher writes them out.
inline constexpr std::size_t kFlushAt = 256 * 1024;

// SerializeInto appends the HTTP/1 form of `res` to `out`: the whole
// message, or with `headerOnly` its header alone.
template <class Body, class Fields>
void SerializeInto(std::string& out, const http::response<Body, Fields>& res, bool headerOnly) {
  http::response_serializer<Body, Fields> sr(res);
  sr.split(headerOnly);  // else the first buffers may carry body bytes too
  beast::error_code ec;
  while (!(headerOnly ? sr.is_header_done() : sr.is_done())) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
    if (ec) return;
  }
}

class Conn {
 public:
  // Flusher writes the bytes it is given to the client (emptying the
  // string) and waits until that is done; false when the write failed.
  using Flusher = std::function<bool(std::string&)>;
  // TakeOver receives the connection's stream for good (WebSocket).
  using TakeOver = std::function<void(beast::tcp_stream&&)>;

  explicit Conn(std::string remote, Flusher flush = nullptr) : remote_(std::move(remote)), flush_(std::move(flush)) {}

  // RemoteAddress is the peer as host:port ("127.0.0.1:51234", "[::1]:51234").
  const std::string& RemoteAddress() const { return remote_; }

  // Status is the status code of the last response sent with Send or
  // SendHeader; 200 until one is sent, and also for a connection whose
  // handler answered with raw bytes (a WebSocket handshake).
  int Status() const { return status_; }

  // Send writes one whole response; false (and the connection closes) when
  // the client is gone.
  template <class Body, class Fields>
  bool Send(const http::response<Body, Fields>& res) {
    status_ = static_cast<int>(res.result_int());
    sent_ = true;
    if (failed_) return false;
    settleTail();
    SerializeInto(pending_, res, false);
    return maybeFlush();
  }

  // Answer writes `res` as the answer to `req`: the whole response, or for
  // a HEAD request its header alone (Content-Length as for GET), which keeps
  // a kept-alive connection in step.
  void Answer(const Request& req, http::response<http::string_body>& res);

  // SendHeader writes only the header of `res`, exactly as it stands (the
  // caller sets Content-Length); the caller then writes the announced body
  // with Write. Returns false, and closes the connection, when the client
  // is gone.
  bool SendHeader(http::response<http::empty_body>& res);

  // Write sends raw bytes (a body announced by SendHeader, or a whole answer
  // written by hand). Returns false, and closes the connection, on failure.
  bool Write(std::string_view bytes);

  // WriteShared sends `bytes` as the rest of the answer without copying
  // them: the session writes them after what is buffered, and holds them
  // until then. Nothing may be written after them. A Conn that flushes
  // (one on the pool) copies them like Write.
  bool WriteShared(std::shared_ptr<const std::string> bytes);

  // Flush writes what is buffered now, when the Conn has a flusher; the
  // image route calls it so that its whole answer is out while it holds the
  // image's lock. False when the client is gone.
  bool Flush();

  // Sent tells whether anything of an answer has been written.
  bool Sent() const { return sent_; }

  // Close makes the session close the connection after this answer.
  void Close() { closed_ = true; }
  bool Closed() const { return closed_; }

  // Hijack hands the connection over for good once the handler returns: the
  // session writes what is buffered no more and passes its stream to
  // `takeOver`, on the connection's I/O thread.
  void Hijack(TakeOver takeOver) {
    takeOver_ = std::move(takeOver);
    closed_ = true;
  }
  bool Hijacked() const { return static_cast<bool>(takeOver_); }
  TakeOver ReleaseTakeOver() { return std::move(takeOver_); }

  // Pending is what has been written and not yet flushed; SharedTail what
  // WriteShared added after it.
  std::string& Pending() { return pending_; }
  std::shared_ptr<const std::string> ReleaseSharedTail() { return std::move(tail_); }

 private:
  bool maybeFlush() { return pending_.size() < kFlushAt || Flush(); }
  // settleTail keeps the order of the answer's bytes when more follows a
  // shared tail: the tail is copied in first.
  void settleTail() {
    if (!tail_) return;
    pending_.append(*tail_);
    tail_.reset();
  }

  std::string remote_;
  Flusher flush_;
  TakeOver takeOver_;
  std::string pending_;
  std::shared_ptr<const std::string> tail_;
  int status_ = 200;
  bool sent_ = false;
  bool closed_ = false;
  bool failed_ = false;
};

// TextAnswer is a short text answer to `req`: status, Content-Type `type`,
// body `text`, keep-alive as the request asked.
http::response<http::string_body> TextAnswer(const Request& req, http::status status, std::string_view type,
                                             std::string text);

// FormatEndpoint writes an endpoint as host:port, IPv4-mapped addresses in
// their IPv4 form and IPv6 ones in brackets.
std::string FormatEndpoint(const tcp::endpoint& ep);

}  // namespace web
