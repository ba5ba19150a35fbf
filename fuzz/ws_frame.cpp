// Fuzz target: WebSocket frames from a client, read by Beast's WebSocket
// stream with the server's settings after a valid handshake, over an
// in-memory stream that holds the fuzz bytes and then ends.

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace beast = boost::beast;
namespace websocket = beast::websocket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kHandshake =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: http://127.0.0.1:8080\r\n\r\n";
  boost::asio::io_context ioc;
  beast::test::stream client(ioc);
  websocket::stream<beast::test::stream> ws(ioc);
  ws.next_layer().connect(client);
  beast::error_code ec;
  client.write_some(boost::asio::buffer(kHandshake), ec);
  if (size > 0) client.write_some(boost::asio::buffer(data, size), ec);
  client.close();

  ws.read_message_max(64 * 1024);
  ws.accept(ec);
  if (ec) __builtin_trap();  // the handshake is well formed
  beast::flat_buffer buffer;
  for (int messages = 0; messages < 64 && !ec; ++messages) {
    ws.read(buffer, ec);
    buffer.clear();
  }
  return 0;
}
