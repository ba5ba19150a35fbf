#pragma once
// Request head checks: what RFC 9112 asks of a server before it routes a
// request, applied to a parsed request head. Pure functions, thread-safe.

#include <boost/beast/http/message.hpp>

#include <string>
#include <string_view>

#include "app/util/error.hpp"

namespace web {

// RequestTarget: a request target split for routing.
struct RequestTarget {
  std::string Path;       // origin form: the path (never empty) and "?query" if any
  std::string Authority;  // the target's "host[:port]"; empty for the origin form
  bool Absolute = false;  // the target came in absolute form
};

// SplitTarget reads a request target in origin form ("/info?x=1") or in
// absolute form ("http://127.0.0.1:8080/info?x=1", scheme http or https, any
// letter case; an empty path becomes "/"; a fragment is not allowed).
// The asterisk form ("*") passes as the path "*", which matches no route.
// Errors (each answered 400): anything else, an authority with user
// information, or one whose port is not in 1–65535.
util::Result<RequestTarget> SplitTarget(std::string_view target);

// CheckAuthority tells whether a Host header value or a target's authority
// is well formed: "host", "host:" or "host:port" with a port of 1–65535
// (leading zeros allowed), the host a name, an IPv4 address or a bracketed
// IP literal, and no user information. The empty text passes (a Host
// header may be empty).
util::Error CheckAuthority(std::string_view authority);

// CheckedHead: the outcome of CheckRequestHead for a head that passed.
struct CheckedHead {
  std::string Path;  // origin-form target to route on
  std::string Host;  // the authority to judge (IsLoopbackHost): the target's
                     // for an absolute-form target, else the Host header's
};

// CheckRequestHead applies the head rules a server must: more than one Host
// header, an HTTP/1.1 request without one, a malformed Host (CheckAuthority)
// or a bad target (SplitTarget) is an error, to be answered 400 Bad Request
// before routing. For an absolute-form target, the target's authority takes
// the Host header's place, as RFC 9112 section 3.2.2 has it.
util::Result<CheckedHead> CheckRequestHead(const boost::beast::http::request_header<>& head);

}  // namespace web
