#pragma once
// Conn: one accepted TCP connection, served by a thread of its own. Handlers
// answer through it with blocking writes; a handler that takes the connection
// over (the WebSocket route) marks it as hijacked so the HTTP loop lets go.
// A Conn is used by its connection's thread only; it is not thread-safe.

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/uio.h>

#include <chrono>
#include <string>
#include <string_view>

namespace web {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

using Request = http::request<http::string_body>;

// TimedSocket is a blocking stream over the connection's socket that gives up
// after `idle` without progress: a read that gets no byte, or a write that
// cannot hand a byte to the kernel, for that long fails with timed_out. So an
// idle keep-alive connection, a client that stops half-way through a request
// or one that stops reading an answer cannot hold its thread (and whatever
// lock its handler holds) for ever. Meets Beast's SyncReadStream and
// SyncWriteStream.
class TimedSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  TimedSocket(tcp::socket& socket, std::chrono::milliseconds idle) : socket_(socket), idle_(idle) {}
  executor_type get_executor() { return socket_.get_executor(); }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    if (!waitReady(false, ec)) return 0;
    return socket_.read_some(buffers, ec);
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    constexpr std::size_t kMaxIov = 64;
    iovec iov[kMaxIov];
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < kMaxIov; ++it) {
      const boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[n++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    ec = {};
    if (n == 0) return 0;
    return sendSome(iov, n, ec);
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  bool waitReady(bool forWrite, beast::error_code& ec);
  std::size_t sendSome(const iovec* iov, std::size_t n, beast::error_code& ec);

  tcp::socket& socket_;
  std::chrono::milliseconds idle_;
};

class Conn {
 public:
  explicit Conn(tcp::socket socket);

  tcp::socket& Socket() { return socket_; }
  TimedSocket& Stream() { return stream_; }

  // RemoteAddress is the peer as host:port ("127.0.0.1:51234", "[::1]:51234").
  const std::string& RemoteAddress() const { return remote_; }

  // Status is the status code of the last response sent with Send or
  // SendHeader; 200 until one is sent, and also for a connection whose
  // handler answered with raw bytes (a WebSocket handshake).
  int Status() const { return status_; }

  // Send writes one whole response; a failed write closes the connection.
  template <class Body, class Fields>
  void Send(http::response<Body, Fields>& res) {
    status_ = static_cast<int>(res.result_int());
    sent_ = true;
    beast::error_code ec;
    http::write(stream_, res, ec);
    if (ec) closed_ = true;
  }

  // Answer writes `res` as the answer to `req`: the whole response, or for
  // a HEAD request its header alone (Content-Length as for GET), which keeps
  // a kept-alive connection in step.
  void Answer(const Request& req, http::response<http::string_body>& res);

  // SendHeader writes only the header of `res`, exactly as it stands (the
  // caller sets Content-Length); the caller then writes the announced body
  // with Write. Returns false, and closes the connection, when the write fails.
  bool SendHeader(http::response<http::empty_body>& res);

  // Write sends raw bytes (a body announced by SendHeader, or a whole answer
  // written by hand). Returns false, and closes the connection, on failure.
  bool Write(std::string_view bytes);

  // Sent tells whether anything of an answer has been written.
  bool Sent() const { return sent_; }

  // Close makes the HTTP loop stop after this request.
  void Close() { closed_ = true; }
  bool Closed() const { return closed_; }

  // Hijack hands the connection over to its handler for good (WebSocket):
  // the HTTP loop stops and leaves the socket alone.
  void Hijack() { hijacked_ = closed_ = true; }
  bool Hijacked() const { return hijacked_; }

 private:
  tcp::socket socket_;
  TimedSocket stream_;
  std::string remote_;
  int status_ = 200;
  bool sent_ = false;
  bool closed_ = false;
  bool hijacked_ = false;
};

// TextAnswer is a short text answer to `req`: status, Content-Type `type`,
// body `text`, keep-alive as the request asked.
http::response<http::string_body> TextAnswer(const Request& req, http::status status, std::string_view type,
                                             std::string text);

}  // namespace web
