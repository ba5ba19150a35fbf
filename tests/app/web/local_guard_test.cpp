/*
 * Table tests for the loopback guard. They cover which Host headers and Origin values count as
 * local, which addresses are listened on when no override is given, and how a loopback HttpServer
 * answers a foreign Host with 403 while an all-interfaces one skips the check. The HttpServer
 * tests go through real sockets via the fixture; the rest call pure functions.
 */
#include "app/web/local_guard.hpp"

#include <gtest/gtest.h>

#include "server_fixture.hpp"

namespace {

// Accepted: localhost in any case, any 127.x.y.z address, and the bracketed IPv6 loopback in
// short, expanded or IPv4-mapped form, each with an optional and possibly empty port. A trailing
// dot, extra labels, user information, a path or a non-numeric port all reject.
TEST(IsLoopbackHost, Table) {
  const struct {
    const char* host;
    bool want;
  } cases[] = {
      {"localhost", true},
      {"LocalHost:8080", true},
      {"localhost:", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"127.255.3.4:1", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[0:0:0:0:0:0:0:1]:80", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"", false},
      {"::1", false},  // an IPv6 host must be bracketed
      {"[::2]", false},
      {"[::ffff:10.0.0.1]", false},
      {"128.0.0.1", false},
      {"10.0.0.1:8080", false},
      {"0.0.0.0", false},
      {"evil.com", false},
      {"localhost.evil.com", false},
      {"a.localhost", false},
      {"localhost.", false},
      {"127.0.0.1.nip.io", false},
      {"user@localhost", false},
      {"localhost:80x", false},
      {"localhost/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(web::IsLoopbackHost(c.host), c.want) << c.host;
}

// Only http or https origins (scheme in any case) with a loopback host pass, plus any file scheme
// origin. The literal null, ws, extension schemes and values with no scheme fail.
TEST(IsAllowedOrigin, Table) {
  const struct {
    const char* origin;
    bool want;
  } cases[] = {
      {"http://localhost", true},
      {"http://localhost:1234", true},
      {"https://LOCALHOST:1234", true},
      {"HTTP://127.0.0.1:3000", true},
      {"http://[::1]:3000", true},
      {"file://", true},
      {"file:///home/u/app/index.html", true},
      {"FILE://", true},
      {"null", false},
      {"", false},
      {"http://evil.com", false},
      {"http://localhost.evil.com", false},
      {"https://127.0.0.1.evil.com", false},
      {"http://user@localhost", false},
      {"ws://localhost", false},
      {"chrome-extension://abcdef", false},
      {"/index.html", false},
      {"localhost:1234", false},
  };
  for (const auto& c : cases) EXPECT_EQ(web::IsAllowedOrigin(c.origin), c.want) << c.origin;
}

TEST(ChooseListenHosts, LoopbackUnlessOverridden) {
  const struct {
    const char* override;
    bool ipv6;
    std::vector<std::string> want;
  } cases[] = {
      {"", true, {"127.0.0.1", "::1"}},
      {"", false, {"127.0.0.1"}},
      {"0.0.0.0", true, {"0.0.0.0"}},
      {"::", false, {"::"}},
      {"[::]", true, {"::"}},
      {"192.168.1.5", true, {"192.168.1.5"}},
  };
  for (const auto& c : cases) {
    const auto got = web::ChooseListenHosts(c.override, c.ipv6);
    ASSERT_TRUE(got.Ok()) << c.override << ": " << got.Err().Message();
    EXPECT_EQ(got.Value(), c.want) << c.override;
  }
  for (const char* bad : {"localhost", "0.0.0.0:80", "all"}) {
    const auto got = web::ChooseListenHosts(bad, true);
    EXPECT_FALSE(got.Ok()) << bad;
    EXPECT_TRUE(got.Err().Contains("IMGPRESS_LISTEN")) << got.Err().Message();
  }
}

TEST(IsLoopbackAddress, Table) {
  EXPECT_TRUE(web::IsLoopbackAddress("127.0.0.1"));
  EXPECT_TRUE(web::IsLoopbackAddress("::1"));
  EXPECT_FALSE(web::IsLoopbackAddress(""));
  EXPECT_FALSE(web::IsLoopbackAddress("::"));
  EXPECT_FALSE(web::IsLoopbackAddress("0.0.0.0"));
}

// statusFor sends one GET with the given Host header through a real server.
unsigned statusFor(const web_test::TestServer& server, std::string_view host) {
  web::Request req{web::http::verb::get, "/info", 11};
  if (!host.empty()) req.set(web::http::field::host, std::string(host));
  return web_test::Fetch(server.Port(), req).result_int();
}

TEST(HttpServer, LoopbackListenerChecksTheHost) {
  web_test::TestServer server([](web::Request& req, web::Conn& conn) {
    web::http::response<web::http::string_body> res{web::http::status::ok, req.version()};
    res.body() = "ok";
    res.prepare_payload();
    conn.Send(res);
  });
  ASSERT_TRUE(server.Server().ChecksHost());
  EXPECT_EQ(statusFor(server, "127.0.0.1:" + std::to_string(server.Port())), 200u);
  EXPECT_EQ(statusFor(server, "localhost"), 200u);
  EXPECT_EQ(statusFor(server, "attacker.example:" + std::to_string(server.Port())), 403u);
  // HTTP/1.1 without a Host header is malformed.
  EXPECT_EQ(statusFor(server, ""), 400u);
}

TEST(HttpServer, AllInterfacesListenerDoesNotCheckTheHost) {
  auto server = web::HttpServer::Listen({"0.0.0.0"}, 0);
  ASSERT_TRUE(server.Ok()) << server.Err().Message();
  EXPECT_FALSE(server.Value()->ChecksHost());
}

TEST(HttpServer, PortZeroIsSharedByAllHosts) {
  auto server = web::HttpServer::Listen({"127.0.0.1", "127.0.0.2"}, 0);
  ASSERT_TRUE(server.Ok()) << server.Err().Message();
  EXPECT_NE(server.Value()->Port(), 0);
  // The second host took the same port: binding it again must fail.
  auto again = web::HttpServer::Listen({"127.0.0.2"}, server.Value()->Port());
  EXPECT_FALSE(again.Ok());
}

}  // namespace
