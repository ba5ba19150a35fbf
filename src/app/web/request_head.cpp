/*
 * Checks a parsed request head before it is routed. CheckRequestHead counts the Host headers,
 * checks the Host value with CheckAuthority, then splits the target with SplitTarget. It returns
 * the path to route on and the authority to judge. CheckAuthority and the absolute branch of
 * SplitTarget both parse with Boost.URL and then apply checkParsedAuthority, so a Host header and
 * a target's authority meet the same port and user-information rules.
 */
#include "app/web/request_head.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

namespace web {
namespace {

namespace urls = boost::urls;
namespace http = boost::beast::http;

// portInRange tells whether a port text names a port a client can reach:
// the empty port (the scheme's default) or 1–65535.
bool portInRange(std::string_view port) {
  // The loop stops as soon as the value passes 65535, so a long run of digits cannot overflow.
  // "08080" gives 8080, while "0" or "000" end at 0 and fail the final test.
  if (port.empty()) return true;
  std::uint32_t v = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  return v >= 1;
}

// A default-constructed Error means success; callers test the result with if (util::Error err =
// ...).
util::Error checkParsedAuthority(const urls::authority_view& a, std::string_view text) {
  if (a.has_userinfo()) return util::Error::New(fmt::format("authority with user information: \"{}\"", text));
  if (a.has_port() && !portInRange(a.port())) return util::Error::New(fmt::format("port out of range: \"{}\"", text));
  return {};
}

}  // namespace

util::Error CheckAuthority(std::string_view authority) {
  if (authority.empty()) return {};
  const auto parsed = urls::parse_authority(authority);
  if (!parsed.has_value()) return util::Error::New(fmt::format("malformed authority: \"{}\"", authority));
  return checkParsedAuthority(*parsed, authority);
}

util::Result<RequestTarget> SplitTarget(std::string_view target) {
  // Only the exact text "*" takes this branch; it yields a path that no route pattern can match.
  if (target == "*") return RequestTarget{"*", "", false};
  if (!target.empty() && target.front() == '/') {
    if (!urls::parse_origin_form(target).has_value()) {
      return util::Error::New(fmt::format("malformed request target: \"{}\"", target));
    }
    return RequestTarget{std::string(target), "", false};
  }
  const auto parsed = urls::parse_absolute_uri(target);
  if (!parsed.has_value()) return util::Error::New(fmt::format("malformed request target: \"{}\"", target));
  const urls::url_view& u = *parsed;
  if (u.scheme_id() != urls::scheme::http && u.scheme_id() != urls::scheme::https) {
    return util::Error::New(fmt::format("request target of another scheme: \"{}\"", target));
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    return util::Error::New(fmt::format("request target without a host: \"{}\"", target));
  }
  // Boost.URL 1.81 reads "http://127.0.0.1D:8080/x" as host 127.0.0.1 and
  // path "D:8080/x"; a path after an authority starts with "/", so such a
  // target is malformed, never a loopback one.
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') {
    return util::Error::New(fmt::format("malformed request target: \"{}\"", target));
  }
  const std::string_view authority = u.authority().buffer();
  if (util::Error err = checkParsedAuthority(u.authority(), authority)) return err;
  RequestTarget out;
  out.Absolute = true;
  out.Authority = std::string(authority);
  out.Path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) {
    out.Path += '?';
    out.Path += u.encoded_query();
  }
  return out;
}

util::Result<CheckedHead> CheckRequestHead(const http::request_header<>& head) {
  const auto hosts = head.equal_range(http::field::host);
  const auto count = std::distance(hosts.first, hosts.second);
  if (count > 1) return util::Error::New("more than one Host header");
  // HTTP/1.0 (version 10) may omit Host; the host then stays empty, which CheckAuthority lets
  // through.
  if (count == 0 && head.version() >= 11) return util::Error::New("no Host header");
  const std::string_view host = count == 1 ? std::string_view(hosts.first->value()) : std::string_view();
  if (util::Error err = CheckAuthority(host)) return util::Error::New("Host header: " + err.Message());

  auto target = SplitTarget(head.target());
  if (!target.Ok()) return target.Err();
  RequestTarget& t = target.Value();
  return CheckedHead{std::move(t.Path), t.Absolute ? std::move(t.Authority) : std::string(host)};
}

}  // namespace web
