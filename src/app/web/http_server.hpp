#pragma once
// HttpServer: listens on TCP and serves every connection on a thread of its
// own, one request after the other (keep-alive), handing each complete
// request to the handler. A handler may block for as long as it needs (a
// restore waiting for a compression) without holding up other connections.
//
// While every listen address is on the loopback interface, a request whose
// Host header does not name the loopback interface is answered 403 before
// it reaches the handler (see IsLoopbackHost): a web page that got its own
// DNS name to point at 127.0.0.1 cannot talk to the server.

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

  // Listen binds every host of `hosts` at `port` ("" for all interfaces,
  // IPv4 and IPv6; "::" likewise takes IPv4 too). With port 0 the first
  // host gets a free port and the others the same one.
  // Errors read like "listen tcp :8080: bind: Address already in use".
  static util::Result<std::unique_ptr<HttpServer>> Listen(const std::vector<std::string>& hosts, std::int64_t port);

  // Port is the port actually bound (useful when 0 was asked for).
  std::uint16_t Port() const;

  // ChecksHost tells whether requests must carry a loopback Host header,
  // which is the case when every listen address is a loopback address.
  bool ChecksHost() const;

  // Serve accepts connections until Shutdown is called (then it returns no
  // error) or accepting fails. Call it once.
  util::Error Serve(Handler handler);

  // Shutdown stops accepting; Serve returns. Connections already accepted
  // run to their end. Thread-safe; call it before destroying a server that
  // is serving.
  void Shutdown();

 private:
  struct Impl;
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the connection threads
};

}  // namespace web
