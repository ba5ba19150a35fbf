#include "app/web/peer_check.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "app/util/log.hpp"
#include "support/subprocess.hpp"

namespace {

namespace net = boost::asio;
using net::ip::tcp;

// connection: a listener on `listenAt`, a client connected to it from this
// process, and the accepted socket.
struct connection {
  net::io_context io;
  tcp::acceptor acceptor{io};
  tcp::socket client{io};
  tcp::socket accepted{io};

  // Listen binds `listenAt`; false where the machine lacks that family.
  bool Listen(const tcp::endpoint& listenAt, bool v6only = true) {
    boost::system::error_code ec;
    acceptor.open(listenAt.protocol(), ec);
    if (ec) return false;
    if (listenAt.protocol() == tcp::v6()) acceptor.set_option(net::ip::v6_only(v6only), ec);
    acceptor.bind(listenAt, ec);
    if (ec) return false;
    acceptor.listen();
    return true;
  }
  void Connect(const net::ip::address& to) {
    client.connect({to, acceptor.local_endpoint().port()});
    acceptor.accept(accepted);
  }
};

TEST(PeerUid, FindsOurOwnUidOverEveryLoopback) {
  const struct {
    const char* name;
    tcp::endpoint listenAt;
    const char* connectTo;
    bool v6only;
  } cases[] = {
      {"IPv4", {net::ip::make_address("127.0.0.1"), 0}, "127.0.0.1", true},
      {"IPv6", {net::ip::make_address("::1"), 0}, "::1", true},
      {"IPv4 to a dual-stack listener (mapped addresses)", {net::ip::address_v6::any(), 0}, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connection conn;
    if (!conn.Listen(c.listenAt, c.v6only)) {
      std::printf("skipped %s: this machine cannot listen there\n", c.name);
      continue;
    }
    conn.Connect(net::ip::make_address(c.connectTo));
    const auto uid = web::PeerUid(conn.accepted.local_endpoint(), conn.accepted.remote_endpoint());
    ASSERT_TRUE(uid.Ok()) << uid.Err().Message();
    EXPECT_EQ(uid.Value(), ::geteuid());
  }
}

TEST(PeerUid, NoSocketForAFourTupleNotOnThisMachine) {
  const auto uid = web::PeerUid({net::ip::make_address("127.0.0.1"), 1}, {net::ip::make_address("127.0.0.1"), 2});
  EXPECT_EQ(uid.Err().Message(), "peer socket not found");
}

// which finds a program on the usual system paths; empty when absent.
std::string which(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// A client running as another user, in the manner of another local user's
// program: setpriv drops to nobody, then bash holds a connection open until
// the server closes it.
TEST(PeerCheck, RefusesAnotherUsersProcessAndServesOurOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  struct stat top {};
  if (::stat("/", &top) != 0 || (top.st_mode & S_IXOTH) == 0) {
    GTEST_SKIP() << "the root folder is closed to other users here (a bare build tree): no program can run as another user";
  }
  const std::string setpriv = which("setpriv"), bash = which("bash");
  ASSERT_FALSE(setpriv.empty()) << "setpriv (util-linux) is missing";
  ASSERT_FALSE(bash.empty());
  connection conn;
  ASSERT_TRUE(conn.Listen({net::ip::make_address("127.0.0.1"), 0}));
  const std::string port = std::to_string(conn.acceptor.local_endpoint().port());
  testing_support::Subprocess other({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", bash, "-c",
                                     "exec 3<>/dev/tcp/127.0.0.1/" + port + " && echo connected && { read -t 20 x <&3; [ $? -eq 1 ]; }"});
  ASSERT_TRUE(other.WaitForStdout("connected")) << other.Stderr();
  conn.acceptor.accept(conn.accepted);
  const auto local = conn.accepted.local_endpoint(), remote = conn.accepted.remote_endpoint();

  ASSERT_EQ(web::PeerUid(local, remote).Value(), 65534u);
  web::PeerCheck check(::geteuid(), {});
  const auto verdict = check.Admit(local, remote);
  EXPECT_FALSE(verdict.Allowed);
  EXPECT_EQ(verdict.Reason, "peer runs as uid 65534");

  web::PeerCheck widened(::geteuid(), {1000, 65534});
  EXPECT_TRUE(widened.Admit(local, remote).Allowed);

  conn.accepted.close();
  EXPECT_EQ(other.Wait(), 0) << "the client saw the end of its connection";

  // Our own client beside it: served, whichever uid the server pretends to
  // run as, since we are root.
  connection own;
  ASSERT_TRUE(own.Listen({net::ip::make_address("127.0.0.1"), 0}));
  own.Connect(net::ip::make_address("127.0.0.1"));
  EXPECT_TRUE(web::PeerCheck(1234, {}).Admit(own.accepted.local_endpoint(), own.accepted.remote_endpoint()).Allowed);
}

TEST(PeerAllowed, OwnUidRootOrListed) {
  const std::vector<uid_t> allow{1001, 1002};
  const struct {
    uid_t peer, server;
    bool want;
  } cases[] = {
      {1000, 1000, true}, {0, 1000, true},     {1002, 1000, true},
      {1003, 1000, false}, {65534, 0, false}, {1000, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(web::PeerAllowed(c.peer, c.server, allow), c.want) << c.peer << " " << c.server;
}

TEST(ParseAllowUids, Table) {
  const struct {
    const char* text;
    std::vector<uid_t> want;
  } good[] = {
      {"", {}}, {"  ", {}}, {"1000", {1000}}, {"1000,1001", {1000, 1001}}, {" 1000 , 0 ,4294967294", {1000, 0, 4294967294u}},
  };
  for (const auto& c : good) {
    const auto got = web::ParseAllowUids(c.text);
    ASSERT_TRUE(got.Ok()) << c.text << ": " << got.Err().Message();
    EXPECT_EQ(got.Value(), c.want) << c.text;
  }
  for (const char* bad : {"bob", "1000,", ",1000", "1000,,1001", "-1", "+5", "1e3", "4294967295", "99999999999", "10 00"}) {
    const auto got = web::ParseAllowUids(bad);
    EXPECT_FALSE(got.Ok()) << bad;
    EXPECT_EQ(got.Err().Message().rfind("IMGPRESS_ALLOW_UIDS: not a uid: ", 0), 0u) << got.Err().Message();
  }
}

// lines collects what the module loggers write while it lives.
class lines {
 public:
  lines() : sink_(std::make_shared<sink>()) { util::InstallLogDestination(sink_, util::level::kDebug); }
  ~lines() { util::InstallLogDestination(nullptr, util::level::kInfo); }
  std::vector<std::string> Get() {
    std::lock_guard lock(sink_->mu);
    return sink_->got;
  }

 private:
  struct sink final : spdlog::sinks::base_sink<std::mutex> {
    std::mutex mu;
    std::vector<std::string> got;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(mu);
      got.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
  };
  std::shared_ptr<sink> sink_;
};

TEST(PeerCheck, PeersOfOtherMachinesPassAndFailedLookupsRefuseLoggingOnce) {
  lines log;
  web::PeerCheck check(::geteuid(), {});
  // No socket here has this four-tuple and the peer's address is not a
  // loopback one: it came over the network.
  EXPECT_TRUE(check.Admit({net::ip::make_address("10.1.2.3"), 8080}, {net::ip::make_address("192.0.2.7"), 40000}).Allowed);
  EXPECT_TRUE(log.Get().empty());

  // A loopback peer whose socket cannot be found is refused, every time,
  // and the reason is logged the first time only.
  for (int i = 0; i < 3; ++i) {
    const auto v = check.Admit({net::ip::make_address("127.0.0.1"), 8080}, {net::ip::make_address("127.0.0.1"), 1});
    EXPECT_FALSE(v.Allowed);
    EXPECT_EQ(v.Reason, "peer socket not found");
  }
  const auto got = log.Get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("peer socket not found"), std::string::npos) << got[0];
}

}  // namespace
