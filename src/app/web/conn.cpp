/*
 * Implements Conn's buffered writes and two helpers for answers and peer addresses. Each write
 * marks the answer as begun and returns false once a flush has failed. Otherwise it copies any
 * shared tail in first, appends, and lets maybeFlush hand the buffer to the flusher past kFlushAt.
 */
#include "app/web/conn.hpp"

namespace web {

std::string FormatEndpoint(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) {
    const auto v6 = addr.to_v6();
    // An IPv4 client seen through IPv6 as ::ffff:a.b.c.d is printed as a.b.c.d:port, without
    // brackets.
    if (v6.is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string() + ":" +
             std::to_string(ep.port());
    }
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

void Conn::Answer(const Request& req, http::response<http::string_body>& res) {
  if (req.method() != http::verb::head) {
    Send(res);
    return;
  }
  // For HEAD the header goes out as it stands, so the Content-Length already on res still gives
  // the GET body size while no body follows.
  status_ = static_cast<int>(res.result_int());
  sent_ = true;
  if (failed_) return;
  settleTail();
  SerializeInto(pending_, res, true);
  maybeFlush();
}

http::response<http::string_body> TextAnswer(const Request& req, http::status status, std::string_view type,
                                             std::string text) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(text);
  res.prepare_payload();
  return res;
}

bool Conn::SendHeader(http::response<http::empty_body>& res) {
  status_ = static_cast<int>(res.result_int());
  sent_ = true;
  if (failed_) return false;
  settleTail();
  SerializeInto(pending_, res, true);
  return maybeFlush();
}

bool Conn::Write(std::string_view bytes) {
  sent_ = true;
  if (failed_) return false;
  settleTail();
  pending_.append(bytes);
  return maybeFlush();
}

bool Conn::WriteShared(std::shared_ptr<const std::string> bytes) {
  // Once anything has to follow, or on a flushing Conn, the bytes are copied; only a first tail on
  // a buffering Conn is kept by pointer.
  if (flush_ || tail_) return Write(*bytes);
  sent_ = true;
  if (failed_) return false;
  tail_ = std::move(bytes);
  return true;
}

bool Conn::Flush() {
  if (failed_) return false;
  if (!flush_ || pending_.empty()) return true;
  // The buffer is dropped, since the client can no longer take it.
  if (!flush_(pending_)) {
    failed_ = closed_ = true;
    pending_.clear();
  }
  return !failed_;
}

}  // namespace web
