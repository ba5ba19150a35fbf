#pragma once
// Peer check: only the processes of the user running the server (and root)
// may use the API from this machine.
//
// The Host and Origin guards (local_guard.hpp) stop web pages; they do not
// stop another local user's process, which can connect to 127.0.0.1 like
// anyone. So every accepted connection is traced back to the process that
// opened it: Linux's sock_diag netlink interface names the owner uid of the
// peer's socket from the connection's four-tuple. A connection from another
// machine has no socket here; it can only arrive when IMGPRESS_LISTEN names a
// non-loopback address, an explicit choice, and is admitted as before.

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.hpp"

namespace web {

// The environment variable naming further uids to admit ("1000,1001").
inline constexpr const char* kAllowUidsEnv = "IMGPRESS_ALLOW_UIDS";

// PeerUid is the owner uid of the socket at the other end of a TCP connection
// on this machine, found with one NETLINK_SOCK_DIAG round trip. `local` and
// `remote` are the connection's endpoints as the server's socket sees them;
// IPv4-mapped IPv6 addresses are looked up as IPv4. Errors: "peer socket not
// found" when no socket on this machine has that four-tuple (a peer from
// another machine, or one that is already gone), "peer socket closing" for a
// peer in TIME_WAIT (the kernel names no owner then), or "sock_diag: ..."
// with the system's reason. Thread-safe: each thread keeps a netlink socket
// of its own, opened on its first call.
util::Result<uid_t> PeerUid(const boost::asio::ip::tcp::endpoint& local,
                            const boost::asio::ip::tcp::endpoint& remote);

// PeerAllowed is the admission rule for a peer on this machine: the server's
// own uid, root, or a uid of `allow`.
bool PeerAllowed(uid_t peer, uid_t server, std::span<const uid_t> allow) noexcept;

// ParseAllowUids reads the value of IMGPRESS_ALLOW_UIDS: decimal uids
// separated by commas, blanks around them ignored; the empty text gives no
// uid. Anything else is an error naming the variable and the bad item
// ("IMGPRESS_ALLOW_UIDS: not a uid: \"bob\"").
util::Result<std::vector<uid_t>> ParseAllowUids(std::string_view text);

// PeerVerdict: whether a connection is served, and why not.
struct PeerVerdict {
  bool Allowed = false;
  std::string Reason;  // empty when allowed
};

// PeerCheck applies the rule to accepted connections. Thread-safe; one
// instance serves the whole process.
class PeerCheck {
 public:
  PeerCheck(uid_t server, std::vector<uid_t> allow) : server_(server), allow_(std::move(allow)) {}

  // FromEnvironment is the check for this process: its effective uid and
  // the uids of $IMGPRESS_ALLOW_UIDS; a bad value is a start-up error.
  static util::Result<std::shared_ptr<PeerCheck>> FromEnvironment();

  // Admit decides one connection. A peer whose socket is found is served
  // when PeerAllowed says so. A peer whose socket is not on this machine is
  // served when its address is not a loopback one (it came over the
  // network). Any other failed lookup refuses the connection, and the first
  // such failure of the process is logged (at ERROR, on the "web" logger)
  // with its reason; later ones are not, so a flood cannot fill the log.
  PeerVerdict Admit(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote);

  uid_t ServerUid() const noexcept { return server_; }

 private:
  uid_t server_;
  std::vector<uid_t> allow_;
  std::atomic<bool> loggedFailure_{false};
};

}  // namespace web
