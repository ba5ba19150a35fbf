#include "app/web/conn.hpp"

#include <poll.h>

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

bool TimedSocket::waitReadable(beast::error_code& ec) {
  pollfd p{socket_.native_handle(), POLLIN, 0};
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

Conn::Conn(tcp::socket socket) : socket_(std::move(socket)), stream_(socket_, kIdleTimeout) {
  beast::error_code ec;
  const auto ep = socket_.remote_endpoint(ec);
  remote_ = ec ? std::string() : formatEndpoint(ep);
}

}  // namespace web
