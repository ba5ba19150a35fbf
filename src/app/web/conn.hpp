#pragma once
// Conn: one accepted TCP connection, served by a thread of its own. Handlers
// answer through it with blocking writes; a handler that takes the connection
// over (the WebSocket route) marks it as hijacked so the HTTP loop lets go.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <string>

namespace web {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

using Request = http::request<http::string_body>;

// TimedSocket is a blocking stream over the connection's socket whose reads
// give up after `idle` without any byte, so an idle keep-alive connection or
// a client that stops half-way through a request cannot hold its thread for
// ever. Meets Beast's SyncReadStream and SyncWriteStream.
class TimedSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  TimedSocket(tcp::socket& socket, std::chrono::milliseconds idle) : socket_(socket), idle_(idle) {}
  executor_type get_executor() { return socket_.get_executor(); }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    if (!waitReadable(ec)) return 0;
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
    return socket_.write_some(buffers, ec);
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    return socket_.write_some(buffers);
  }

 private:
  bool waitReadable(beast::error_code& ec);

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

  // Send writes one whole response; a failed write closes the connection.
  template <class Body, class Fields>
  void Send(http::response<Body, Fields>& res) {
    beast::error_code ec;
    http::write(stream_, res, ec);
    if (ec) closed_ = true;
  }

  // Close makes the HTTP loop stop after this request.
  void Close() { closed_ = true; }
  bool Closed() const { return closed_; }

  // Hijack hands the connection over to its handler for good (WebSocket).
  void Hijack() { hijacked_ = closed_ = true; }
  bool Hijacked() const { return hijacked_; }

 private:
  tcp::socket socket_;
  TimedSocket stream_;
  std::string remote_;
  bool closed_ = false;
  bool hijacked_ = false;
};

}  // namespace web
