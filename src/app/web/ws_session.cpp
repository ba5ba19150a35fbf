#include "app/web/ws_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket.hpp>

#include "app/web/event_channel.hpp"
#include "app/web/log.hpp"

namespace web {
namespace {

namespace websocket = boost::beast::websocket;

// The client is expected to send nothing but pings; its first message ends
// the connection whatever it holds, so a large one need not be taken in.
constexpr std::size_t kReadMessageMax = 64 * 1024;

}  // namespace

WebSocketSession::WebSocketSession(tcp::socket&& socket, std::string remote, std::string protocol,
                                   std::promise<void> done)
    : ws_(std::move(socket)), remote_(std::move(remote)), protocol_(std::move(protocol)), done_(std::move(done)) {}

WebSocketSession::~WebSocketSession() { end(); }

void WebSocketSession::Run(const Request& req) {
  req_ = req;
  boost::asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
    // The 101 and a closing handshake may take 30 s at most; the wait for
    // the client's message has no limit, as a client that only listens may
    // stay as long as it likes.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::seconds(30);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    self->ws_.set_option(limits);
    self->ws_.set_option(websocket::stream_base::decorator([protocol = self->protocol_](websocket::response_type& res) {
      res.set(http::field::server, "imgpress");
      if (res.result() != http::status::switching_protocols) return;
      res.set(http::field::connection, "Upgrade");
      if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
    }));
    self->ws_.read_message_max(kReadMessageMax);
    self->ws_.text(true);
    self->ws_.async_accept(self->req_, beast::bind_front_handler(&WebSocketSession::onAccept, self));
  });
}

void WebSocketSession::onAccept(beast::error_code ec) {
  if (ec) {
    // The client went away before the 101 was out: there is no endpoint.
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    end();
    return;
  }
  WebSocketAPI();
}

void WebSocketSession::WebSocketAPI() {
  // Once connected, a closing handshake (after the client's close frame or
  // a protocol error such as an unmasked frame) waits at most 5 s for the
  // client to hang up, so a client that never does cannot hold the endpoint.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::chrono::seconds(5);
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws_.set_option(limits);
  EventChannel::Get().Add(shared_from_this());
  IMGP_INFO(WSLog(), "+++ {}", remote_);
  ws_.async_read(buffer_, beast::bind_front_handler(&WebSocketSession::onRead, shared_from_this()));
}

void WebSocketSession::onRead(beast::error_code ec, std::size_t) {
  IMGP_ERROR(WSLog(), "!!! {}", ec ? ec.message() : std::string("<nil>"));
  EventChannel::Get().Remove(this);
  IMGP_INFO(WSLog(), "xxx {}", remote_);
  // A write still in flight owns the front of the queue; onWrite drops the
  // rest once it completes.
  closed_ = true;
  beast::error_code ignored;
  auto& socket = beast::get_lowest_layer(ws_).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  end();
}

void WebSocketSession::Send(std::shared_ptr<const std::string> text) {
  boost::asio::post(ws_.get_executor(),
                    beast::bind_front_handler(&WebSocketSession::onSend, shared_from_this(), std::move(text)));
}

void WebSocketSession::onSend(std::shared_ptr<const std::string> text) {
  if (closed_) return;
  queue_.push_back(std::move(text));
  if (queue_.size() > 1) return;  // a write is in flight; onWrite goes on
  doWrite();
}

void WebSocketSession::doWrite() {
  ws_.async_write(boost::asio::buffer(*queue_.front()),
                  beast::bind_front_handler(&WebSocketSession::onWrite, shared_from_this()));
}

void WebSocketSession::onWrite(beast::error_code ec, std::size_t) {
  if (ec) {
    // A failed send is ignored: the read fails too and ends the session.
    queue_.clear();
    return;
  }
  queue_.erase(queue_.begin());
  if (closed_) {
    queue_.clear();
    return;
  }
  if (!queue_.empty()) doWrite();
}

void WebSocketSession::end() {
  if (doneFulfilled_) return;
  doneFulfilled_ = true;
  done_.set_value();
}

}  // namespace web
