#include "app/web/conn.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>

namespace web {
namespace {

constexpr std::chrono::seconds kIdleTimeout{120};

std::string formatEndpoint(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) {
    const auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string() + ":" +
             std::to_string(ep.port());
    }
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

bool TimedSocket::waitReady(bool forWrite, beast::error_code& ec) {
  pollfd p{socket_.native_handle(), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(idle_.count()));
    if (n > 0) return true;
    if (n == 0) {
      ec = boost::asio::error::timed_out;
      return false;
    }
    if (errno != EINTR) {
      ec = beast::error_code(errno, boost::system::system_category());
      return false;
    }
  }
}

std::size_t TimedSocket::sendSome(const iovec* iov, std::size_t n, beast::error_code& ec) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = n;
  for (;;) {
    // MSG_DONTWAIT keeps this one call from blocking, so the wait for room
    // happens in poll, under the idle limit; MSG_NOSIGNAL turns a closed peer
    // into EPIPE instead of SIGPIPE.
    const ssize_t sent = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = beast::error_code(errno, boost::system::system_category());
      return 0;
    }
    if (!waitReady(true, ec)) return 0;
  }
}

Conn::Conn(tcp::socket socket) : socket_(std::move(socket)), stream_(socket_, kIdleTimeout) {
  beast::error_code ec;
  const auto ep = socket_.remote_endpoint(ec);
  remote_ = ec ? std::string() : formatEndpoint(ep);
}

void Conn::Answer(const Request& req, http::response<http::string_body>& res) {
  if (req.method() != http::verb::head) return Send(res);
  status_ = static_cast<int>(res.result_int());
  sent_ = true;
  http::response_serializer<http::string_body> sr(res);
  beast::error_code ec;
  http::write_header(stream_, sr, ec);
  if (ec) closed_ = true;
}

http::response<http::string_body> TextAnswer(const Request& req, http::status status, std::string_view type,
                                             std::string text) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(text);
  res.prepare_payload();
  return res;
}

bool Conn::SendHeader(http::response<http::empty_body>& res) {
  status_ = static_cast<int>(res.result_int());
  sent_ = true;
  http::response_serializer<http::empty_body> sr(res);
  beast::error_code ec;
  http::write_header(stream_, sr, ec);
  if (ec) closed_ = true;
  return !ec;
}

bool Conn::Write(std::string_view bytes) {
  sent_ = true;
  beast::error_code ec;
  boost::asio::write(stream_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) closed_ = true;
  return !ec;
}

}  // namespace web
