/*
 * Tests CheckRequestHead. It takes a request already parsed by Beast and yields either the
 * origin-form target to route on plus the authority to judge, or an error message. Each head goes
 * through the same parser the server uses, so only heads Beast accepts reach the check. The table
 * covers duplicate and missing Host headers, port ranges, user information, and the absolute,
 * authority, asterisk and relative target forms.
 */
#include "app/web/request_head.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

namespace {

namespace http = boost::beast::http;

struct headCase {
  const char* name;
  std::string head;      // the request as sent, without the final empty line
  bool ok;
  const char* path;      // when ok: the origin-form target to route on
  const char* host;      // when ok: the authority to judge
};

// parse runs Beast's request parser over the head, as the server does.
http::request<http::string_body> parse(const std::string& head) {
  http::request_parser<http::string_body> parser;
  boost::beast::error_code ec;
  // The two CRLFs end the last header line and add the empty line that closes the head. That turns
  // "GET / HTTP/1.1" into a complete header block with no body.
  const std::string bytes = head + "\r\n\r\n";
  // One put with the whole buffer is enough since there is no body. A parse error fails the
  // current case.
  parser.put(boost::asio::buffer(bytes), ec);
  EXPECT_FALSE(ec) << head << ": " << ec.message();
  return parser.release();
}

TEST(CheckRequestHead, Table) {
  const headCase cases[] = {
      {"origin form", "GET /info HTTP/1.1\r\nHost: 127.0.0.1:8080", true, "/info", "127.0.0.1:8080"},
      {"query kept", "GET /image/1/original?x=1 HTTP/1.1\r\nHost: localhost", true, "/image/1/original?x=1", "localhost"},
      {"two Host headers", "GET /info HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nHost: evil.com", false, "", ""},
      {"two equal Host headers", "GET /info HTTP/1.1\r\nHost: localhost\r\nhost: localhost", false, "", ""},
      {"no Host in HTTP/1.1", "GET /info HTTP/1.1", false, "", ""},
      {"no Host in HTTP/1.0", "GET /info HTTP/1.0", true, "/info", ""},
      {"empty Host", "GET /info HTTP/1.1\r\nHost:", true, "/info", ""},
      {"Host port 99999", "GET /info HTTP/1.1\r\nHost: 127.0.0.1:99999", false, "", ""},
      {"Host port 65536", "GET /info HTTP/1.1\r\nHost: localhost:65536", false, "", ""},
      {"Host port 0", "GET /info HTTP/1.1\r\nHost: localhost:0", false, "", ""},
      {"Host port 65535", "GET /info HTTP/1.1\r\nHost: localhost:65535", true, "/info", "localhost:65535"},
      {"Host port with leading zeros", "GET /info HTTP/1.1\r\nHost: localhost:08080", true, "/info", "localhost:08080"},
      {"Host with an empty port", "GET /info HTTP/1.1\r\nHost: localhost:", true, "/info", "localhost:"},
      {"Host port of letters", "GET /info HTTP/1.1\r\nHost: localhost:80x", false, "", ""},
      {"Host with user information", "GET /info HTTP/1.1\r\nHost: u@localhost", false, "", ""},
      {"Host with a path", "GET /info HTTP/1.1\r\nHost: localhost/x", false, "", ""},
      {"IPv6 Host", "GET /info HTTP/1.1\r\nHost: [::1]:8080", true, "/info", "[::1]:8080"},
      {"absolute form", "GET http://127.0.0.1:8080/info HTTP/1.1\r\nHost: 127.0.0.1:8080", true, "/info", "127.0.0.1:8080"},
      {"absolute form: its authority counts, not Host", "GET http://evil.com/info HTTP/1.1\r\nHost: localhost", true,
       "/info", "evil.com"},
      {"absolute form, another Host", "GET http://localhost:8080/images HTTP/1.1\r\nHost: evil.com", true, "/images",
       "localhost:8080"},
      {"absolute form without a path", "GET http://localhost:8080 HTTP/1.1\r\nHost: localhost", true, "/", "localhost:8080"},
      {"absolute form with a query", "GET HTTP://[::1]/image/1/thumbnail?a=b HTTP/1.1\r\nHost: x", true,
       "/image/1/thumbnail?a=b", "[::1]"},
      {"absolute form, https", "GET https://localhost/info HTTP/1.1\r\nHost: localhost", true, "/info", "localhost"},
      {"absolute form, port 99999", "GET http://127.0.0.1:99999/info HTTP/1.1\r\nHost: 127.0.0.1", false, "", ""},
      {"absolute form, user information", "GET http://a@127.0.0.1/info HTTP/1.1\r\nHost: 127.0.0.1", false, "", ""},
      {"absolute form, another scheme", "GET ftp://127.0.0.1/info HTTP/1.1\r\nHost: 127.0.0.1", false, "", ""},
      {"absolute form, no host", "GET http:/info HTTP/1.1\r\nHost: 127.0.0.1", false, "", ""},
      // Found by fuzzing: the URL parser stops the host after an IPv4
      // address and takes the rest for a path.
      {"absolute form, host running on past an IPv4 address", "GET http://127.0.0.1D:8080/info HTTP/1.1\r\nHost: x",
       false, "", ""},
      {"absolute form, host 127.0.0.1.evil.com", "GET http://127.0.0.1.evil.com/info HTTP/1.1\r\nHost: x", false, "",
       ""},
      {"absolute form with a fragment", "GET http://127.0.0.1/info#x HTTP/1.1\r\nHost: 127.0.0.1", false, "", ""},
      {"absolute form with a bad Host beside it", "GET http://127.0.0.1/info HTTP/1.1\r\nHost: a:99999", false, "", ""},
      {"authority form", "CONNECT 127.0.0.1:8080 HTTP/1.1\r\nHost: 127.0.0.1:8080", false, "", ""},
      {"asterisk form goes to routing", "OPTIONS * HTTP/1.1\r\nHost: localhost", true, "*", "localhost"},
      {"relative target", "GET info HTTP/1.1\r\nHost: localhost", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto req = parse(c.head);
    const auto got = web::CheckRequestHead(req);
    // The assertion ends the test at the first mismatch, so Value() is never read from a failed
    // result below.
    ASSERT_EQ(got.Ok(), c.ok) << got.Err().Message();
    if (!c.ok) {
      // Failures must carry some explanation. The exact wording is pinned only in
      // TellsWhatWasWrong.
      EXPECT_FALSE(got.Err().Message().empty());
      continue;
    }
    EXPECT_EQ(got.Value().Path, c.path);
    EXPECT_EQ(got.Value().Host, c.host);
  }
}

// Pins the messages for a duplicate Host and for an out-of-range port. The port message quotes the
// whole Host value.
TEST(CheckRequestHead, TellsWhatWasWrong) {
  EXPECT_EQ(web::CheckRequestHead(parse("GET / HTTP/1.1\r\nHost: a\r\nHost: b")).Err().Message(),
            "more than one Host header");
  EXPECT_EQ(web::CheckRequestHead(parse("GET / HTTP/1.1\r\nHost: a:99999")).Err().Message(),
            "Host header: port out of range: \"a:99999\"");
}

}  // namespace
