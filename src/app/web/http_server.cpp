#include "app/web/http_server.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "app/web/http_session.hpp"
#include "app/web/local_guard.hpp"
#include "app/web/peer_check.hpp"

namespace web {

unsigned IoThreads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

struct HttpServer::Impl {
  net::io_context io;
  std::vector<tcp::acceptor> acceptors;
  bool checkHost = false;
  std::shared_ptr<PeerCheck> peers;
  // Declared after io, so it goes first: handlers still queued on it hold
  // sessions whose sockets belong to io.
  net::thread_pool pool{kPoolThreads};

  std::mutex mu;
  util::Error failure;  // the first accept failure

  void fail(util::Error err) {
    {
      std::lock_guard lock(mu);
      if (failure.Ok()) failure = std::move(err);
    }
    io.stop();
  }
};

namespace {

// Listener accepts connections on one acceptor, each on a strand of its own.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(tcp::acceptor& acceptor, std::shared_ptr<const Service> service, std::function<void(util::Error)> fail)
      : acceptor_(acceptor), service_(std::move(service)), timer_(acceptor.get_executor()), fail_(std::move(fail)) {}

  void doAccept() {
    acceptor_.async_accept(net::make_strand(acceptor_.get_executor()),
                           beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
  }

 private:
  void onAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;  // StopAccepting
    if (ec == net::error::connection_aborted || ec == net::error::interrupted) return doAccept();
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
      // Wait for descriptors to free up.
      timer_.expires_after(std::chrono::milliseconds(100));
      timer_.async_wait([self = shared_from_this()](beast::error_code) { self->doAccept(); });
      return;
    }
    if (ec) return fail_(util::Error::New("accept: " + ec.message()));
    socket.set_option(tcp::no_delay(true), ec);
    if (service_->Peers && !admitted(socket)) {
      std::make_shared<HttpSession>(std::move(socket), service_)->Refuse();
    } else {
      std::make_shared<HttpSession>(std::move(socket), service_)->Run();
    }
    doAccept();
  }

  // admitted asks the peer check about the connection: one netlink round
  // trip, which never blocks. A connection whose ends cannot be read is gone
  // already and is refused.
  bool admitted(const tcp::socket& socket) {
    beast::error_code lec, rec;
    const auto local = socket.local_endpoint(lec);
    const auto remote = socket.remote_endpoint(rec);
    return !lec && !rec && service_->Peers->Admit(local, remote).Allowed;
  }

  tcp::acceptor& acceptor_;
  std::shared_ptr<const Service> service_;
  net::steady_timer timer_;
  std::function<void(util::Error)> fail_;
};

}  // namespace

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

util::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::vector<std::string>& hosts,
                                                             std::int64_t port) {
  auto impl = std::make_unique<Impl>();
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

void HttpServer::CheckPeers(std::shared_ptr<PeerCheck> check) { impl_->peers = std::move(check); }

net::io_context& HttpServer::Io() { return impl_->io; }

std::uint16_t HttpServer::Port() const {
  beast::error_code ec;
  return impl_->acceptors.empty() ? 0 : impl_->acceptors.front().local_endpoint(ec).port();
}

void HttpServer::StopAccepting() {
  net::post(impl_->io, [impl = impl_.get()] {
    for (auto& acc : impl->acceptors) {
      beast::error_code ignored;
      acc.close(ignored);
    }
  });
}

void HttpServer::Shutdown() {
  StopAccepting();
  // The pool's handlers may still flush answers through the io_context, so
  // it runs until they are done; then the idle sessions are dropped.
  impl_->pool.join();
  impl_->io.stop();
}

util::Error HttpServer::Serve(Handler handler, WaitPredicate mayWait) {
  auto service = std::make_shared<Service>();
  service->Handle = std::move(handler);
  service->Waits = std::move(mayWait);
  service->CheckHost = impl_->checkHost;
  service->Peers = impl_->peers;
  service->Pool = &impl_->pool;
  Impl* impl = impl_.get();
  for (auto& acc : impl_->acceptors) {
    std::make_shared<Listener>(acc, service, [impl](util::Error err) { impl->fail(std::move(err)); })
        ->doAccept();
  }
  std::vector<std::thread> threads;
  const auto run = [impl] {
    for (;;) {
      try {
        impl->io.run();
        return;  // stopped, or nothing left to serve
      } catch (const std::exception&) {
        // A handler threw (out of memory); keep serving the other sessions.
      }
    }
  };
  for (unsigned i = 1; i < IoThreads(); ++i) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();
  std::lock_guard lock(impl_->mu);
  return impl_->failure;
}

}  // namespace web
