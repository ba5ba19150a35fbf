#pragma once
// Helpers for web tests that go through a real connection: a server on a
// free loopback port running a given handler, a blocking HTTP client, a raw
// byte exchange, and a capture of module log lines.

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/util/log.hpp"
#include "app/web/http_server.hpp"

namespace web_test {

namespace http = web::http;
namespace beast = boost::beast;

// TestServer serves `handler` on 127.0.0.1 at a free port until it goes.
class TestServer {
 public:
  // Without `mayWait` every handler runs on the blocking pool; without
  // `deadlines` the server's defaults hold.
  explicit TestServer(web::Handler handler, web::WaitPredicate mayWait = nullptr,
                      std::optional<web::Deadlines> deadlines = std::nullopt) {
    auto listening = web::HttpServer::Listen({"127.0.0.1"}, 0);
    if (!listening.Ok()) throw std::runtime_error(listening.Err().Message());
    server_ = std::move(listening).Value();
    if (deadlines) server_->SetDeadlines(*deadlines);
    thread_ = std::thread([this, h = std::move(handler), w = std::move(mayWait)]() mutable {
      (void)server_->Serve(std::move(h), std::move(w));
    });
  }
  ~TestServer() {
    server_->Shutdown();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t Port() const { return server_->Port(); }
  web::HttpServer& Server() { return *server_; }

 private:
  std::unique_ptr<web::HttpServer> server_;
  std::thread thread_;
};

// connect opens a blocking connection to 127.0.0.1:port.
inline void connect(web::tcp::socket& socket, std::uint16_t port) {
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
}

// WaitAccepting tries to connect to 127.0.0.1:port for up to 10 s; true
// once a connection is accepted (a server started as a process opens its
// port a moment after it starts).
inline bool WaitAccepting(std::uint16_t port) {
  for (int tries = 0; tries < 200; ++tries) {
    boost::asio::io_context io;
    web::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// ReadSome waits up to 20 s for bytes on `socket` and appends them to `out`;
// false when the peer closed the connection, failed, or sent nothing in time
// (so a server that never answers fails the test instead of hanging it).
inline bool ReadSome(web::tcp::socket& socket, std::string& out) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 20000) <= 0) return false;
  char buf[4096];
  const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
  if (n <= 0) return false;
  out.append(buf, static_cast<size_t>(n));
  return true;
}

// Get builds a GET for `target` with Host 127.0.0.1:port.
inline web::Request Get(std::uint16_t port, std::string target) {
  web::Request req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  return req;
}

// Fetch sends `req` on a new connection and reads the whole answer.
inline http::response<http::string_body> Fetch(std::uint16_t port, web::Request req) {
  boost::asio::io_context io;
  web::tcp::socket socket(io);
  connect(socket, port);
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  if (req.method() == http::verb::head) parser.skip(true);
  http::read(socket, buffer, parser);
  return parser.release();
}

// RawExchange writes `bytes` on a new connection and returns everything the
// server sends until it closes the connection.
inline std::string RawExchange(std::uint16_t port, std::string_view bytes) {
  boost::asio::io_context io;
  web::tcp::socket socket(io);
  connect(socket, port);
  boost::asio::write(socket, boost::asio::buffer(bytes.data(), bytes.size()));
  std::string out;
  while (ReadSome(socket, out)) {
  }
  return out;
}

// LogCapture installs itself as the destination of every module logger
// (threshold DEBUG) for its lifetime and keeps "LEVL message" lines.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<sink>()) { util::InstallLogDestination(sink_, util::level::kDebug); }
  ~LogCapture() { util::InstallLogDestination(nullptr, util::level::kInfo); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const { return sink_->lines(); }

  // WaitFor waits until a line equal to `line` was logged; false after 20 s.
  bool WaitFor(const std::string& line) const { return sink_->waitFor(line); }

 private:
  class sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }
    bool waitFor(const std::string& line) {
      std::unique_lock lock(mutex_);
      return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
        for (const auto& l : lines_) {
          if (l == line) return true;
        }
        return false;
      });
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      static const char* const kNames[] = {"DEBU", "INFO", "NOTI", "WARN", "ERRO", "CRIT", "OFF"};
      lines_.push_back(std::string(kNames[msg.level]) + " " + std::string(msg.payload.data(), msg.payload.size()));
      cv_.notify_all();
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
    std::condition_variable cv_;
  };

  std::shared_ptr<sink> sink_;
};

}  // namespace web_test
