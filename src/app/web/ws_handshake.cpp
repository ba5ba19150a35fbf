/*
 * Checks a WebSocket upgrade request in a fixed order and returns either acceptance, with the one
 * sub-protocol to echo, or the exact bytes of a failure answer. refuse wraps FailureAnswer, which
 * formats a status line, an optional header line and a text with no Content-Length, since the
 * connection is closed after it. The first failing check decides the status and text, so
 * reordering the checks changes what clients see. validOrigin and IsAllowedOrigin both gate the
 * Origin header.
 */
#include "app/web/ws_handshake.hpp"

#include <fmt/format.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/parse.hpp>

#include <vector>

#include "app/web/local_guard.hpp"

namespace web {
namespace {

// The longest key Beast's accept can hold; a real key is the base64 form of
// 16 bytes, which is exactly this long.
constexpr std::size_t kMaxKeyLength = 24;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A refusal always carries an empty Protocol.
Handshake refuse(http::status code, std::string_view extraHeader = {}, std::string_view text = {}) {
  return Handshake{false, {}, FailureAnswer(code, extraHeader, text)};
}

// token_list splits on commas and ignores case, so "keep-alive, Upgrade" passes.
bool hasToken(std::string_view list, std::string_view token) {
  for (const auto& t : http::token_list{list}) {
    if (beast::iequals(t, token)) return true;
  }
  return false;
}

// validOrigin: an absolute URI, or an absolute path, as a request line's
// target may be.
bool validOrigin(std::string_view origin) {
  // A missing Origin header reads as empty and is refused, so a client that sends no Origin cannot
  // connect.
  if (origin.empty()) return false;
  if (origin.front() == '/') return boost::urls::parse_origin_form(origin).has_value();
  return boost::urls::parse_absolute_uri(origin).has_value();
}

}  // namespace

std::string FailureAnswer(http::status code, std::string_view extraHeader, std::string_view text) {
  // {:03} pads the numeric code. With no header and no text, a 403 becomes "HTTP/1.1 403
  // Forbidden\r\n\r\n".
  return fmt::format("HTTP/1.1 {:03} {}\r\n{}\r\n{}", static_cast<unsigned>(code),
                     std::string_view(http::obsolete_reason(code)), extraHeader, text);
}

Handshake CheckHandshake(const Request& req) {
  // Beast encodes HTTP/1.1 as version 11.
  if (req.method() != http::verb::get) return refuse(http::status::method_not_allowed, {}, "bad method");
  if (req.version() != 11 || !beast::iequals(req[http::field::upgrade], "websocket") ||
      !hasToken(req[http::field::connection], "upgrade")) {
    return refuse(http::status::bad_request, {}, "not websocket protocol");
  }
  const std::string_view key = req[http::field::sec_websocket_key];
  // A 25-character key is refused here, before Beast's accept could receive it.
  if (key.empty() || key.size() > kMaxKeyLength) {
    return refuse(http::status::bad_request, {}, "mismatch challenge/response");
  }
  // Only the exact value "13" passes. "8" or "13, 8" get a 400 whose header names 13.
  if (req[http::field::sec_websocket_version] != "13") {
    return refuse(http::status::bad_request, "Sec-WebSocket-Version: 13\r\n", "missing or bad WebSocket Version");
  }
  const std::string location = fmt::format("ws://{}{}", std::string_view(req[http::field::host]),
                                           std::string_view(req.target()));
  if (const auto parsed = boost::urls::parse_uri(location); !parsed.has_value()) {
    return refuse(http::status::bad_request, {},
                  fmt::format("parse \"{}\": {}", location, parsed.error().message()));
  } else if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    // HTTP/1.1 requires a Host, and Beast's accept insists on one.
    return refuse(http::status::bad_request, {}, fmt::format("parse \"{}\": missing host", location));
  }
  const std::string_view origin = req[http::field::origin];
  if (!validOrigin(origin)) return refuse(http::status::forbidden);
  if (!IsAllowedOrigin(origin)) return refuse(http::status::forbidden);

  Handshake ok{true, {}, {}};
  // For example, "chat" is echoed, "chat, superchat" gets a 400, and a blank value means no
  // protocol.
  const std::string_view offered = trimBlanks(req[http::field::sec_websocket_protocol]);
  if (!offered.empty()) {
    if (offered.find(',') != std::string_view::npos) return refuse(http::status::bad_request);
    ok.Protocol = std::string(offered);
  }
  return ok;
}

}  // namespace web
