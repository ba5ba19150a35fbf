#include "app/web/peer_check.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "app/util/log.hpp"
#include "app/web/log.hpp"

namespace web {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::tcp;

// The kernel's TCP_TIME_WAIT state number (include/net/tcp_states.h).
constexpr std::uint8_t kTimeWait = 6;

// diagSocket is this thread's netlink socket, opened on first use and kept:
// opening one costs about as much as the lookup itself. -1 when it cannot
// be opened (errno tells why).
int diagSocket() {
  struct owned {
    int fd = -1;
    ~owned() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local owned sock;
  if (sock.fd < 0) sock.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  return sock.fd;
}

// Requests on one thread's socket are numbered, so an answer left over from
// an earlier request (one whose wait was cut short) is told apart.
thread_local std::uint32_t nextSeq = 1;

// plain turns an IPv4-mapped IPv6 address into its IPv4 form: the peer of a
// dual-stack listener's IPv4 connection is an AF_INET socket.
address plain(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

void putAddress(const address& a, __be32 out[4]) {
  std::memset(out, 0, 4 * sizeof(__be32));
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::memcpy(out, b.data(), b.size());
  } else {
    const auto b = a.to_v6().to_bytes();
    std::memcpy(out, b.data(), b.size());
  }
}

bool isLoopback(const address& a) {
  const address p = plain(a);
  return p.is_loopback();
}

}  // namespace

util::Result<uid_t> PeerUid(const tcp::endpoint& local, const tcp::endpoint& remote) {
  const address src = plain(remote.address());
  const address dst = plain(local.address());
  if (src.is_v4() != dst.is_v4()) return util::Error::New("sock_diag: endpoints of different families");

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // one socket by its four-tuple, not a dump
  msg.nlh.nlmsg_seq = nextSeq++;
  msg.req.sdiag_family = src.is_v4() ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The peer's socket sees the connection the other way round: its source
  // is our remote end.
  msg.req.id.idiag_sport = htons(remote.port());
  msg.req.id.idiag_dport = htons(local.port());
  putAddress(src, msg.req.id.idiag_src);
  putAddress(dst, msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const int sock = diagSocket();
  if (sock < 0) return util::Error::New(fmt::format("sock_diag: socket: {}", std::strerror(errno)));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(sock, &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return util::Error::New(fmt::format("sock_diag: send: {}", std::strerror(errno)));

  // The kernel answers within sendto, so the answer is queued by now and
  // the socket is never waited on; an answer to an older request is skipped.
  alignas(nlmsghdr) char buf[8192];
  for (int tries = 0; tries < 4; ++tries) {
    do {
      n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return util::Error::New(fmt::format("sock_diag: receive: {}", std::strerror(errno)));
    const auto len = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= len;) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > len - at) break;
      at += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_seq != msg.nlh.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
        const auto* e = reinterpret_cast<const nlmsgerr*>(reinterpret_cast<const char*>(h) + NLMSG_HDRLEN);
        if (e->error == -ENOENT) return util::Error::New("peer socket not found");
        return util::Error::New(fmt::format("sock_diag: {}", std::strerror(-e->error)));
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* m = reinterpret_cast<const inet_diag_msg*>(reinterpret_cast<const char*>(h) + NLMSG_HDRLEN);
        if (m->idiag_state == kTimeWait) return util::Error::New("peer socket closing");
        return static_cast<uid_t>(m->idiag_uid);
      }
    }
  }
  return util::Error::New("sock_diag: no answer for the peer's socket");
}

bool PeerAllowed(uid_t peer, uid_t server, std::span<const uid_t> allow) noexcept {
  return peer == server || peer == 0 || std::find(allow.begin(), allow.end(), peer) != allow.end();
}

util::Result<std::vector<uid_t>> ParseAllowUids(std::string_view text) {
  std::vector<uid_t> uids;
  const auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  if (trim(text).empty()) return uids;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    std::uint32_t v = 0;
    const auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    // uid_t is 32 bits; (uid_t)-1 means "no uid" to the kernel.
    if (item.empty() || ec != std::errc() || p != item.data() + item.size() || v == static_cast<std::uint32_t>(-1)) {
      return util::Error::New(fmt::format("{}: not a uid: \"{}\"", kAllowUidsEnv, item));
    }
    uids.push_back(static_cast<uid_t>(v));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return uids;
}

util::Result<std::shared_ptr<PeerCheck>> PeerCheck::FromEnvironment() {
  const char* value = std::getenv(kAllowUidsEnv);
  auto allow = ParseAllowUids(value ? value : "");
  if (!allow.Ok()) return allow.Err();
  return std::make_shared<PeerCheck>(::geteuid(), std::move(allow).Value());
}

PeerVerdict PeerCheck::Admit(const tcp::endpoint& local, const tcp::endpoint& remote) {
  const auto uid = PeerUid(local, remote);
  if (uid.Ok()) {
    if (PeerAllowed(uid.Value(), server_, allow_)) return {true, {}};
    return {false, fmt::format("peer runs as uid {}", uid.Value())};
  }
  // No socket on this machine has the peer's four-tuple: the peer is on
  // another machine, unless it claims a loopback address, which only this
  // machine's sockets can.
  if (uid.Err().Is("peer socket not found") && !isLoopback(remote.address())) return {true, {}};
  if (!loggedFailure_.exchange(true)) {
    IMGP_ERROR(Log(), "cannot tell who is connecting, refusing the connection (logged once): {}", uid.Err());
  }
  return {false, uid.Err().Message()};
}

}  // namespace web
