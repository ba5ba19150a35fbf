/*
 * Judges Host headers, Origin headers and listen addresses against the loopback interface, and
 * chooses the addresses to listen on. Both URL checks go through loopbackAuthority, which refuses
 * any userinfo and then judges the host by its kind (name, IPv4 or IPv6 literal) in
 * loopbackHostPart. ListenHosts reads the environment override and probes whether the IPv6
 * loopback can be bound, then leaves the choice to ChooseListenHosts.
 */
#include "app/web/local_guard.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cstdlib>

namespace web {
namespace {

namespace urls = boost::urls;

// loopbackHostPart judges the host of a parsed authority.
bool loopbackHostPart(urls::host_type type, const urls::authority_view& a) {
  switch (type) {
    case urls::host_type::name:
      return boost::beast::iequals(a.encoded_host(), "localhost");
    case urls::host_type::ipv4:
      return (a.host_ipv4_address().to_uint() >> 24) == 127;
    case urls::host_type::ipv6: {
      const auto v6 = a.host_ipv6_address();
      if (v6.is_loopback()) return true;
      // In a v4-mapped address ::ffff:a.b.c.d the IPv4 part fills bytes 12 to 15, so byte 12 is
      // its first octet.
      return v6.is_v4_mapped() && v6.to_bytes()[12] == 127;
    }
    // Any other host kind, such as an IPvFuture literal or no host at all, is refused.
    default:
      return false;
  }
}

bool loopbackAuthority(const urls::authority_view& a) {
  // With userinfo refused, "user@localhost" does not count as loopback.
  if (a.has_userinfo()) return false;
  return loopbackHostPart(a.host_type(), a);
}

// canBindIPv6Loopback tells whether [::1] can be bound here; machines with
// IPv6 switched off cannot, and listening there would fail the start.
bool canBindIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // The port is zero, so the bind tests only the address; the socket is closed whatever the
  // outcome.
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host.empty()) return false;
  const auto parsed = urls::parse_authority(host);
  return parsed.has_value() && loopbackAuthority(*parsed);
}

bool IsAllowedOrigin(std::string_view origin) {
  const auto parsed = urls::parse_absolute_uri(origin);
  if (!parsed.has_value()) return false;
  const urls::url_view& u = *parsed;
  switch (u.scheme_id()) {
    case urls::scheme::file:
      // Every file origin passes, whatever its host or path.
      return true;
    case urls::scheme::http:
    case urls::scheme::https:
      // An origin is scheme://host[:port] and nothing else. Requiring that
      // also closes a parser quirk: "http://127.0.0.1.evil.com" is read as
      // host 127.0.0.1 followed by a path ".evil.com".
      if (!u.encoded_path().empty() || u.has_query() || u.has_fragment()) return false;
      return u.has_authority() && loopbackAuthority(u.authority());
    default:
      return false;
  }
}

bool IsLoopbackAddress(std::string_view address) {
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(std::string(address), ec);
  // An address that does not parse sets ec and counts as not loopback.
  return !ec && addr.is_loopback();
}

util::Result<std::vector<std::string>> ChooseListenHosts(std::string_view override, bool haveIPv6) {
  if (override.empty()) {
    std::vector<std::string> hosts{"127.0.0.1"};
    if (haveIPv6) hosts.emplace_back("::1");
    return hosts;
  }
  std::string host(override);
  // "[::1]" becomes "::1", since make_address does not take the bracketed form.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (ec) return util::Error::New(fmt::format("{}: not an IP address: \"{}\"", kListenEnv, override));
  return std::vector<std::string>{host};
}

util::Result<std::vector<std::string>> ListenHosts() {
  const char* value = std::getenv(kListenEnv);
  const std::string_view override = value ? value : "";
  // The bind probe runs only when no override is set, because ChooseListenHosts ignores haveIPv6
  // when one is given.
  return ChooseListenHosts(override, override.empty() && canBindIPv6Loopback());
}

}  // namespace web
