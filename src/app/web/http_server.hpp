#pragma once
// HttpServer: listens on TCP and serves every connection on a thread of its
// own, one request after the other (keep-alive), handing each complete
// request to the handler. A handler may block for as long as it needs (a
// restore waiting for a compression) without holding up other connections.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/util/error.hpp"
#include "app/web/conn.hpp"

namespace web {

// Handler answers one request through the connection. It must send exactly
// one response unless it hijacks the connection.
using Handler = std::function<void(Request&, Conn&)>;

// Largest request body accepted; a larger one gets 413.
inline constexpr std::uint64_t kBodyLimit = 16 * 1024 * 1024;

class HttpServer {
 public:
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listen binds every host of `hosts` at `port` ("" for all interfaces).
  // Errors read like "listen tcp :8080: bind: Address already in use".
  static util::Result<std::unique_ptr<HttpServer>> Listen(const std::vector<std::string>& hosts, std::int64_t port);

  // Port is the port actually bound (useful when 0 was asked for).
  std::uint16_t Port() const;

  // Serve accepts connections for ever; returns only when accepting fails.
  util::Error Serve(Handler handler);

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
