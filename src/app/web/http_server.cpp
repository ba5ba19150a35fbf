#include "app/web/http_server.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "app/web/http_session.hpp"
#include "app/web/local_guard.hpp"
#include "app/web/peer_check.hpp"

namespace web {

unsigned IoThreads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

struct HttpServer::Impl {
  // One io_context per I/O thread, each run by that thread alone: a
  // session's steps all happen on one thread, with no strand and no handing
  // over between threads. The first one also runs the acceptors and serves
  // as Io(); connections are dealt to the contexts in turn.
  std::vector<std::unique_ptr<net::io_context>> ios;
  std::vector<tcp::acceptor> acceptors;
  std::atomic<std::size_t> next{0};
  bool checkHost = false;
  std::shared_ptr<PeerCheck> peers;
  Deadlines deadlines;
  // Declared after the contexts, so it goes first: handlers still queued on
  // it hold sessions whose sockets belong to them.
  net::thread_pool pool{kPoolThreads};

  std::mutex mu;
  util::Error failure;  // the first accept failure

  Impl() {
    // Hint 1: each context is run by one thread, which lets its scheduler
    // skip waking others; posts from the pool stay safe (it still locks).
    for (unsigned i = 0; i < IoThreads(); ++i) ios.push_back(std::make_unique<net::io_context>(1));
  }

  net::io_context& io() { return *ios.front(); }
  net::io_context& nextIo() { return *ios[next.fetch_add(1, std::memory_order_relaxed) % ios.size()]; }

  void stopAll() {
    for (auto& ctx : ios) ctx->stop();
  }

  void fail(util::Error err) {
    {
      std::lock_guard lock(mu);
      if (failure.Ok()) failure = std::move(err);
    }
    stopAll();
  }
};

namespace {

// Listener accepts connections on one acceptor and hands each to the next
// I/O context in turn.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(tcp::acceptor& acceptor, std::shared_ptr<const Service> service, std::function<net::io_context&()> nextIo,
           std::function<void(util::Error)> fail)
      : acceptor_(acceptor),
        service_(std::move(service)),
        timer_(acceptor.get_executor()),
        nextIo_(std::move(nextIo)),
        fail_(std::move(fail)) {}

  void doAccept() {
    acceptor_.async_accept(nextIo_(), beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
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
  std::function<net::io_context&()> nextIo_;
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
    tcp::acceptor acc(impl->io());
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

void HttpServer::SetDeadlines(Deadlines deadlines) { impl_->deadlines = deadlines; }

net::io_context& HttpServer::Io() { return impl_->io(); }

std::uint16_t HttpServer::Port() const {
  beast::error_code ec;
  return impl_->acceptors.empty() ? 0 : impl_->acceptors.front().local_endpoint(ec).port();
}

void HttpServer::StopAccepting() {
  net::post(impl_->io(), [impl = impl_.get()] {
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
  impl_->stopAll();
}

util::Error HttpServer::Serve(Handler handler, WaitPredicate mayWait) {
  auto service = std::make_shared<Service>();
  service->Handle = std::move(handler);
  service->Waits = std::move(mayWait);
  service->CheckHost = impl_->checkHost;
  service->Peers = impl_->peers;
  service->Pool = &impl_->pool;
  service->Limits = impl_->deadlines;
  Impl* impl = impl_.get();
  for (auto& acc : impl_->acceptors) {
    std::make_shared<Listener>(
        acc, service, [impl]() -> net::io_context& { return impl->nextIo(); },
        [impl](util::Error err) { impl->fail(std::move(err)); })
        ->doAccept();
  }
  // The other contexts have no work until a connection comes; they must
  // not return from run() before that.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (std::size_t i = 1; i < impl->ios.size(); ++i) guards.push_back(net::make_work_guard(*impl->ios[i]));
  std::vector<std::thread> threads;
  const auto run = [](net::io_context& ctx) {
    for (;;) {
      try {
        ctx.run();
        return;  // stopped, or nothing left to serve
      } catch (const std::exception&) {
        // A handler threw (out of memory); keep serving the other sessions.
      }
    }
  };
  for (std::size_t i = 1; i < impl->ios.size(); ++i) threads.emplace_back(run, std::ref(*impl->ios[i]));
  run(impl->io());
  // The first context ran out of work or was stopped; the others end once
  // their sessions have, or at once when they were stopped too.
  guards.clear();
  for (auto& t : threads) t.join();
  std::lock_guard lock(impl_->mu);
  return impl_->failure;
}

}  // namespace web
