#include "app/web/http_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <fmt/format.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/web/local_guard.hpp"

namespace web {
namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;

void sendPlain(Conn& conn, http::status status, unsigned version, std::string body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::move(body);
  res.prepare_payload();
  conn.Send(res);
  conn.Close();
}

bool expectsContinue(const Request& req) {
  const auto it = req.find(http::field::expect);
  return it != req.end() && beast::iequals(it->value(), "100-continue");
}

// serveConn runs the HTTP loop of one connection until it closes.
void serveConn(std::shared_ptr<Conn> conn, const Handler& handler, bool checkHost) {
  beast::flat_buffer buffer;
  while (!conn->Closed()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    beast::error_code ec;
    http::read_header(conn->Stream(), buffer, parser, ec);
    if (!ec && expectsContinue(parser.get())) {
      http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
      http::write(conn->Stream(), cont, ec);
    }
    if (!ec && !parser.is_done()) http::read(conn->Stream(), buffer, parser, ec);
    if (ec == http::error::body_limit) {
      sendPlain(*conn, http::status::payload_too_large, 11, "413 Request Entity Too Large\n");
      break;
    }
    if (ec == http::error::header_limit) {
      sendPlain(*conn, http::status::request_header_fields_too_large, 11, "431 Request Header Fields Too Large\n");
      break;
    }
    if (ec == http::error::end_of_stream || ec == boost::asio::error::timed_out ||
        ec == boost::asio::error::connection_reset || ec == boost::asio::error::eof) {
      break;
    }
    if (ec) {
      sendPlain(*conn, http::status::bad_request, 11, "400 Bad Request\n");
      break;
    }
    Request req = parser.release();
    const bool keepAlive = req.keep_alive();
    if (checkHost && !IsLoopbackHost(req[http::field::host])) {
      sendPlain(*conn, http::status::forbidden, req.version(), "403 Forbidden: Host must name the loopback interface\n");
      break;
    }
    handler(req, *conn);
    if (!keepAlive) conn->Close();
  }
  if (!conn->Hijacked()) {
    beast::error_code ignored;
    conn->Socket().shutdown(tcp::socket::shutdown_send, ignored);
    conn->Socket().close(ignored);
  }
}

}  // namespace

struct HttpServer::Impl {
  boost::asio::io_context io;  // owns the sockets; never run, all I/O is blocking
  std::vector<tcp::acceptor> acceptors;
  bool checkHost = false;
  std::atomic<bool> stopping{false};
};

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

util::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::vector<std::string>& hosts,
                                                             std::int64_t port) {
  auto impl = std::make_shared<Impl>();
  impl->checkHost = !hosts.empty();
  for (const auto& host : hosts) {
    if (!IsLoopbackAddress(host)) impl->checkHost = false;
    // Port 0 asks for a free port; every host then shares the first one's.
    if (port == 0 && !impl->acceptors.empty()) {
      beast::error_code ignored;
      port = impl->acceptors.front().local_endpoint(ignored).port();
    }
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    const std::string address = fmt::format("{}:{}", shown, port);
    if (port < 0 || port > 65535) {
      return util::Error::New(fmt::format("listen tcp: address {}: invalid port", address));
    }
    beast::error_code ec;
    tcp::endpoint ep;
    if (host.empty()) {
      ep = tcp::endpoint(tcp::v6(), static_cast<std::uint16_t>(port));
    } else {
      const auto addr = boost::asio::ip::make_address(host, ec);
      if (ec) return util::Error::New(fmt::format("listen tcp {}: {}", address, ec.message()));
      ep = tcp::endpoint(addr, static_cast<std::uint16_t>(port));
    }
    tcp::acceptor acc(impl->io);
    acc.open(ep.protocol(), ec);
    if (ec && host.empty()) {  // no IPv6 on this machine: all IPv4 interfaces
      ep = tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(port));
      ec.clear();
      acc.open(ep.protocol(), ec);
    }
    if (ec) return util::Error::New(fmt::format("listen tcp {}: socket: {}", address, ec.message()));
    // "" and "::" take IPv4 connections too; a particular address only its own.
    if (ep.protocol() == tcp::v6()) acc.set_option(boost::asio::ip::v6_only(!ep.address().is_unspecified()), ec);
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (ec) return util::Error::New(fmt::format("listen tcp {}: bind: {}", address, ec.message()));
    acc.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) return util::Error::New(fmt::format("listen tcp {}: listen: {}", address, ec.message()));
    impl->acceptors.push_back(std::move(acc));
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

bool HttpServer::ChecksHost() const { return impl_->checkHost; }

void HttpServer::Shutdown() {
  impl_->stopping = true;
  // shutdown(2) on a listening socket wakes a thread blocked in accept(2),
  // which close(2) from another thread would not do reliably.
  for (auto& acc : impl_->acceptors) ::shutdown(acc.native_handle(), SHUT_RDWR);
}

std::uint16_t HttpServer::Port() const {
  beast::error_code ec;
  return impl_->acceptors.empty() ? 0 : impl_->acceptors.front().local_endpoint(ec).port();
}

util::Error HttpServer::Serve(Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  std::mutex mu;
  util::Error failure;
  std::vector<std::thread> loops;
  for (auto& acc : impl_->acceptors) {
    loops.emplace_back([&, shared] {
      for (;;) {
        beast::error_code ec;
        tcp::socket socket(impl_->io);
        acc.accept(socket, ec);
        if (impl_->stopping) return;
        if (ec == boost::asio::error::connection_aborted || ec == boost::asio::error::interrupted) continue;
        if (ec == boost::asio::error::no_descriptors || ec == boost::asio::error::no_buffer_space) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));  // wait for descriptors to free up
          continue;
        }
        if (ec) {
          std::lock_guard lock(mu);
          if (failure.Ok()) failure = util::Error::New("accept: " + ec.message());
          return;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto conn = std::make_shared<Conn>(std::move(socket));
        // The thread keeps the Impl, whose io_context the socket belongs to,
        // alive for as long as the connection lasts.
        std::thread([conn, shared, impl = impl_] { serveConn(conn, *shared, impl->checkHost); }).detach();
      }
    });
  }
  for (auto& t : loops) t.join();
  return failure;
}

}  // namespace web
