// Fuzz target: a request head as the server reads it, Beast's parser with
// the server's limits, then the head checks and the loopback Host guard.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/web/local_guard.hpp"
#include "app/web/request_head.hpp"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(16 * 1024 * 1024);
  parser.eager(true);
  boost::beast::error_code ec;
  // Fed in two pieces, split where the first byte says, as bytes arrive
  // from a socket: what the parser leaves unconsumed is offered again with
  // the bytes after it, as Beast's readers do.
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  std::size_t used = 0;
  for (const std::size_t end : {split, size}) {
    while (used < end && !parser.is_done()) {
      const std::size_t n = parser.put(boost::asio::buffer(data + used, end - used), ec);
      used += n;
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || n == 0) break;
    }
    if (ec) break;
  }
  if (ec || !parser.is_header_done()) return 0;
  const auto& req = parser.get();
  const auto head = web::CheckRequestHead(req);
  if (head.Ok()) {
    (void)web::IsLoopbackHost(head.Value().Host);
    if (head.Value().Path.empty()) __builtin_trap();
    const auto again = web::SplitTarget(head.Value().Path);
    if (!again.Ok() || again.Value().Path != head.Value().Path) __builtin_trap();
  } else if (head.Err().Message().empty()) {
    __builtin_trap();
  }
  if (const auto origin = req.find(http::field::origin); origin != req.end()) (void)web::IsAllowedOrigin(origin->value());
  return 0;
}
