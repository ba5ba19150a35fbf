#include "app/web/http_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <future>

#include "app/web/local_guard.hpp"
#include "app/web/request_head.hpp"

namespace web {
namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kFirstRead = 4096;

bool expectsContinue(const Request& req) {
  const auto it = req.find(http::field::expect);
  return it != req.end() && beast::iequals(it->value(), "100-continue");
}

// normalEnd tells the ways a client ends a connection that need no answer.
bool normalEnd(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::timed_out ||
         ec == net::error::connection_reset || ec == net::error::eof || ec == net::error::operation_aborted;
}

}  // namespace

HttpSession::HttpSession(tcp::socket&& socket, std::shared_ptr<const Service> service)
    : socket_(std::move(socket)), watch_(socket_.get_executor()), service_(std::move(service)) {
  beast::error_code ec;
  socket_.non_blocking(true, ec);  // for the direct writes of doWrite
  const auto ep = socket_.remote_endpoint(ec);
  if (!ec) remote_ = FormatEndpoint(ep);
}

void HttpSession::Run() {
  net::dispatch(socket_.get_executor(), beast::bind_front_handler(&HttpSession::doWaitRequest, shared_from_this()));
}

void HttpSession::Refuse() {
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    self->refuse(http::status::forbidden, 11, "403 Forbidden\n");
  });
}

void HttpSession::doWaitRequest() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  // Bytes of a pipelined request may be in already.
  if (buffer_.size() > 0) return doReadHeader();
  // An idle connection costs no thread and may wait Idle; the head
  // that follows its first byte has a short deadline of its own.
  expiresAfter(service_->Limits.Idle);
  socket_.async_read_some(buffer_.prepare(kFirstRead),
                          beast::bind_front_handler(&HttpSession::onRequestBegins, shared_from_this()));
}

void HttpSession::onRequestBegins(beast::error_code ec, std::size_t bytes) {
  if (ec) return close();
  buffer_.commit(bytes);
  doReadHeader();
}

void HttpSession::doReadHeader() {
  // A head usually comes whole in one read: parse what is in the buffer
  // here, and read only when more is needed. The parser enforces the
  // header limit either way.
  beast::error_code ec;
  const std::size_t used = parser_->put(buffer_.data(), ec);
  buffer_.consume(used);
  if (ec == http::error::need_more) {
    ec = {};
  } else if (ec || parser_->is_header_done()) {
    return onReadHeader(ec, used);
  }
  expiresAfter(service_->Limits.Header);
  http::async_read_header(socket_, buffer_, *parser_,
                          beast::bind_front_handler(&HttpSession::onReadHeader, shared_from_this()));
}

void HttpSession::onReadHeader(beast::error_code ec, std::size_t bytes) {
  if (ec) return onRequest(ec, bytes);
  auto& head = parser_->get();
  auto checked = CheckRequestHead(head);
  if (!checked.Ok()) return refuse(http::status::bad_request, head.version(), "400 Bad Request\n");
  if (head.target() != checked.Value().Path) {
    // An absolute-form target: its authority stands for the Host header,
    // and the rest of the server sees the origin form.
    head.target(checked.Value().Path);
    head.set(http::field::host, checked.Value().Host);
  }
  const auto length = parser_->content_length();
  if (parser_->chunked() || length.value_or(0) > 0) {
    const auto known = length ? std::optional<std::uint64_t>(*length) : std::nullopt;
    lease_ = BodyBudget::Process().TryAcquire(BodyCost(known, kBodyLimit));
    if (!lease_) return refuse(http::status::service_unavailable, head.version(), "503 Service Unavailable\n");
  }
  if (expectsContinue(parser_->get())) {
    out_ = "HTTP/1.1 100 Continue\r\n\r\n";
    expiresAfter(service_->Limits.Write);
    net::async_write(socket_, net::buffer(out_),
                     beast::bind_front_handler(&HttpSession::onContinue, shared_from_this()));
    return;
  }
  doReadBody();
}

void HttpSession::onContinue(beast::error_code ec, std::size_t) {
  if (ec) return close();
  doReadBody();
}

void HttpSession::doReadBody() {
  if (parser_->is_done()) return onRequest({}, 0);
  expiresAfter(service_->Limits.Body);
  http::async_read(socket_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::onRequest, shared_from_this()));
}

void HttpSession::onRequest(beast::error_code ec, std::size_t) {
  if (ec == http::error::body_limit) {
    return refuse(http::status::payload_too_large, 11, "413 Request Entity Too Large\n");
  }
  if (ec == http::error::header_limit) {
    return refuse(http::status::request_header_fields_too_large, 11, "431 Request Header Fields Too Large\n");
  }
  if (normalEnd(ec)) return close();
  if (ec) return refuse(http::status::bad_request, 11, "400 Bad Request\n");
  auto req = std::make_shared<Request>(parser_->release());
  if (service_->CheckHost && !IsLoopbackHost((*req)[http::field::host])) {
    return refuse(http::status::forbidden, req->version(), "403 Forbidden: Host must name the loopback interface\n");
  }
  handle(std::move(req));
}

void HttpSession::handle(std::shared_ptr<Request> req) {
  noDeadline();  // the handler takes its time; its flushes and the answer set their own
  const bool keepAlive = req->keep_alive();
  const bool waits = !service_->Waits || service_->Waits(*req);
  if (!waits) {
    auto conn = std::make_shared<Conn>(remote_);
    try {
      service_->Handle(*req, *conn);
    } catch (const std::exception&) {
      conn->Close();  // the router has its own recovery; this is a last guard
    }
    return onHandled(conn, keepAlive);
  }
  // Nothing else touches the socket while the handler runs: no read is
  // pending, and the handler's own flushes are posted back to the session's
  // thread. The handler keeps that thread's context running until it is
  // done: a context with nothing else to do returns from run() (as they all
  // do once Shutdown closes the acceptors), and a flush would wait for ever.
  auto self = shared_from_this();
  auto conn = std::make_shared<Conn>(remote_, [self](std::string& bytes) { return self->flushFromPool(bytes); });
  auto work = net::make_work_guard(socket_.get_executor());
  net::post(*service_->Pool, [self, conn, req, keepAlive, work = std::move(work)]() mutable {
    try {
      self->service_->Handle(*req, *conn);
    } catch (const std::exception&) {
      conn->Close();
    }
    net::post(self->socket_.get_executor(), [self, conn, keepAlive] { self->onHandled(conn, keepAlive); });
    work.reset();
  });
}

bool HttpSession::flushFromPool(std::string& bytes) {
  auto data = std::make_shared<std::string>();
  data->swap(bytes);
  auto done = std::make_shared<std::promise<beast::error_code>>();
  auto written = done->get_future();
  net::post(socket_.get_executor(), [self = shared_from_this(), data, done] {
    self->expiresAfter(self->service_->Limits.Write);
    net::async_write(self->socket_, net::buffer(*data), [self, data, done](beast::error_code ec, std::size_t) {
      self->noDeadline();  // the handler goes on at its own pace
      done->set_value(ec);
    });
  });
  try {
    return !written.get();
  } catch (const std::future_error&) {
    return false;  // the server stopped and dropped the write
  }
}

void HttpSession::onHandled(const std::shared_ptr<Conn>& conn, bool keepAlive) {
  lease_.reset();  // the request and its body are done with
  if (conn->Hijacked()) {
    ended_ = true;
    beast::error_code ignored;
    watch_.cancel(ignored);
    socket_.non_blocking(false, ignored);  // the new owner decides
    conn->ReleaseTakeOver()(beast::tcp_stream(std::move(socket_)));
    return;
  }
  out_ = std::move(conn->Pending());
  outTail_ = conn->ReleaseSharedTail();
  const bool closing = conn->Closed() || !keepAlive;
  if (out_.empty() && !outTail_) {
    if (closing) return close();
    return doWaitRequest();
  }
  doWrite(closing);
}

void HttpSession::doWrite(bool closing) {
  std::array<net::const_buffer, 2> buffers{net::buffer(out_),
                                           outTail_ ? net::buffer(*outTail_) : net::const_buffer()};
  // Most answers fit in the socket's send buffer: hand them over at once
  // (the socket is non-blocking) and go on, without a round through the
  // reactor; only what does not fit is written asynchronously.
  beast::error_code ec;
  const std::size_t sent = socket_.write_some(buffers, ec);
  if (ec && ec != net::error::would_block && ec != net::error::try_again) return onWrite(closing, ec, 0);
  if (sent == net::buffer_size(buffers)) return onWrite(closing, {}, sent);
  const std::size_t fromOut = std::min(sent, buffers[0].size());
  buffers[0] += fromOut;
  buffers[1] += sent - fromOut;
  expiresAfter(service_->Limits.Write);
  net::async_write(socket_, buffers, beast::bind_front_handler(&HttpSession::onWrite, shared_from_this(), closing));
}

void HttpSession::onWrite(bool closing, beast::error_code ec, std::size_t) {
  out_.clear();
  outTail_.reset();
  if (ec || closing) return close();
  // A request pipelined behind this one is in the buffer already: go on
  // from the executor rather than deeper into this call.
  if (buffer_.size() > 0) {
    return net::post(socket_.get_executor(),
                     beast::bind_front_handler(&HttpSession::doWaitRequest, shared_from_this()));
  }
  doWaitRequest();
}

void HttpSession::refuse(http::status status, unsigned version, std::string body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  if (status == http::status::service_unavailable) res.set(http::field::retry_after, "1");
  res.body() = std::move(body);
  res.prepare_payload();
  out_.clear();
  SerializeInto(out_, res, false);
  doWrite(true);
}

void HttpSession::expiresAfter(std::chrono::steady_clock::duration d) {
  if (ended_) return;
  deadline_ = std::chrono::steady_clock::now() + d;
  if (!watching_) armWatch();
}

void HttpSession::armWatch() {
  watching_ = true;
  watch_.expires_at(std::min(deadline_, std::chrono::steady_clock::now() + service_->Limits.Watch()));
  watch_.async_wait(beast::bind_front_handler(&HttpSession::onWatch, shared_from_this()));
}

void HttpSession::onWatch(beast::error_code ec) {
  watching_ = false;
  if (ec || ended_) return;
  if (deadline_ == std::chrono::steady_clock::time_point::max()) return;  // a handler runs; armed again after it
  if (std::chrono::steady_clock::now() < deadline_) return armWatch();
  // The step took too long: its operation ends with operation_aborted.
  close();
}

void HttpSession::close() {
  lease_.reset();
  ended_ = true;
  beast::error_code ignored;
  watch_.cancel(ignored);
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
}

}  // namespace web
