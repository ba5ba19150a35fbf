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
constexpr std::chrono::seconds kWatchPeriod{1};
constexpr int kSendBuffer = 64 * 1024;

}  // namespace

WebSocketSession::WebSocketSession(beast::tcp_stream&& stream, std::string remote, std::string protocol,
                                   std::function<void()> ended)
    : ws_(std::move(stream)),
      watch_(ws_.get_executor()),
      remote_(std::move(remote)),
      protocol_(std::move(protocol)),
      ended_(std::move(ended)) {}

WebSocketSession::~WebSocketSession() {
  if (joined_ && !left_) EventChannel::Get().Remove(this);
  end();
}

void WebSocketSession::Run(Request req) {
  req_ = std::move(req);
  net::dispatch(ws_.get_executor(), [self = shared_from_this()] {
    // The 101 may take 30 s at most; the wait for the client's message has
    // no limit, as a client that only listens may stay as long as it likes.
    beast::get_lowest_layer(self->ws_).expires_never();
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
    // Joined before the 101 goes out, so a client that has its 101 gets
    // every event raised after it; events are held back until then.
    self->joined_ = true;
    EventChannel::Get().Add(self);
    self->ws_.async_accept(self->req_, beast::bind_front_handler(&WebSocketSession::onAccept, self));
  });
}

void WebSocketSession::onAccept(beast::error_code ec) {
  if (ec) {
    // The client went away before the 101 was out: there is no endpoint.
    finished_ = true;
    closeSocket();
    end();
    return;
  }
  WebSocketAPI();
}

void WebSocketSession::WebSocketAPI() {
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kCloseDeadline;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws_.set_option(limits);
  // The kernel's own buffer toward a client would otherwise grow to
  // megabytes before the queue's bound could tell a client that stopped
  // reading from one that reads.
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().set_option(net::socket_base::send_buffer_size(kSendBuffer), ignored);
  accepted_ = true;
  IMGP_INFO(WSLog(), "+++ {}", remote_);
  ws_.async_read(buffer_, beast::bind_front_handler(&WebSocketSession::onRead, shared_from_this()));
  doWatch();
  if (closing_) {
    closing_ = false;
    return doClose(pendingClose_);
  }
  if (!queue_.empty() && !writing_) doWrite();
}

void WebSocketSession::doWatch() {
  watch_.expires_after(kWatchPeriod);
  watch_.async_wait(beast::bind_front_handler(&WebSocketSession::onWatch, shared_from_this()));
}

void WebSocketSession::onWatch(beast::error_code ec) {
  if (ec == net::error::operation_aborted || finished_) return;
  // Beast's read starts a closing handshake by itself (after the client's
  // close frame or a protocol error); the stream then is no longer open.
  const auto now = std::chrono::steady_clock::now();
  if (!ws_.is_open() && !closeBy_) closeBy_ = now + kCloseDeadline;
  if (closeBy_ && now >= *closeBy_) {
    closeSocket();  // the read fails now and ends the session
    return;
  }
  doWatch();
}

void WebSocketSession::onRead(beast::error_code ec, std::size_t) {
  finished_ = true;
  watch_.cancel();
  leave(ec ? ec.message() : std::string("<nil>"));
  // A write still in flight owns the front of the queue; closing the socket
  // makes it fail, and onWrite then drops the rest.
  closeSocket();
  end();
}

void WebSocketSession::leave(const std::string& why) {
  if (left_) return;
  left_ = true;
  IMGP_ERROR(WSLog(), "!!! {}", why);
  EventChannel::Get().Remove(this);
  IMGP_INFO(WSLog(), "xxx {}", remote_);
}

void WebSocketSession::Send(std::shared_ptr<const std::string> text) {
  net::post(ws_.get_executor(), beast::bind_front_handler(&WebSocketSession::onSend, shared_from_this(), std::move(text)));
}

void WebSocketSession::Close(websocket::close_code code) {
  net::post(ws_.get_executor(), [self = shared_from_this(), code] { self->doClose(code); });
}

void WebSocketSession::onSend(std::shared_ptr<const std::string> text) {
  if (left_ || finished_ || closing_) return;
  queuedBytes_ += text->size();
  queue_.push_back(std::move(text));
  if (queue_.size() > kMaxQueued || queuedBytes_ > kMaxQueuedBytes) {
    // Too far behind: the others must not pay for it, and memory must not
    // grow without bound. Only the write in flight is kept.
    leave("too many unsent events");
    while (queue_.size() > (writing_ ? 1u : 0u)) {
      queuedBytes_ -= queue_.back()->size();
      queue_.pop_back();
    }
    doClose(websocket::close_code::policy_error);
    return;
  }
  if (!writing_ && accepted_) doWrite();
}

void WebSocketSession::doWrite() {
  writing_ = true;
  ws_.async_write(net::buffer(*queue_.front()), beast::bind_front_handler(&WebSocketSession::onWrite, shared_from_this()));
}

void WebSocketSession::onWrite(beast::error_code ec, std::size_t) {
  writing_ = false;
  queuedBytes_ -= queue_.front()->size();
  queue_.pop_front();
  if (ec || finished_) {
    // A failed send is ignored: the read fails too and ends the session.
    queue_.clear();
    queuedBytes_ = 0;
    return;
  }
  if (closeAfterWrite_) {
    const auto code = *closeAfterWrite_;
    closeAfterWrite_.reset();
    ws_.async_close(code, [self = shared_from_this()](beast::error_code) {});
    return;
  }
  if (!queue_.empty() && !closing_) doWrite();
}

void WebSocketSession::doClose(websocket::close_code code) {
  if (closing_ || finished_) return;
  closing_ = true;
  if (!closeBy_) closeBy_ = std::chrono::steady_clock::now() + kCloseDeadline;
  if (!accepted_) {  // still in the 101; closed once it is out
    pendingClose_ = code;
    return;
  }
  if (!ws_.is_open()) return;  // Beast is closing already
  // One write at a time: the close frame follows the message in flight.
  if (writing_) {
    closeAfterWrite_ = code;
    return;
  }
  ws_.async_close(code, [self = shared_from_this()](beast::error_code) {});
}

void WebSocketSession::closeSocket() {
  beast::error_code ignored;
  auto& socket = beast::get_lowest_layer(ws_).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void WebSocketSession::end() {
  if (!ended_) return;
  auto ended = std::move(ended_);
  ended_ = nullptr;
  ended();
}

}  // namespace web
