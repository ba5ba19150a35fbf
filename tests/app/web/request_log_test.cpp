/*
 * Tests the request-log helpers: duration text, the one-line layout of a finished request,
 * choosing the client address from proxy headers or the peer, the logged form of a path, and the
 * panic-recovery block. The last test sends a line and a block through SetLogWriter into a pipe,
 * then reads them back.
 */
#include "app/web/request_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

namespace {

using namespace std::chrono_literals;

// at090001 is 2018/02/13 09:00:01, local time.
std::chrono::system_clock::time_point at090001() {
  std::tm tm{};
  tm.tm_year = 2018 - 1900, tm.tm_mon = 1, tm.tm_mday = 13;
  tm.tm_hour = 9, tm.tm_min = 0, tm.tm_sec = 1;
  // A tm_isdst of -1 lets mktime decide on daylight saving, so the fields read 09:00:01 in any
  // zone. The added 250ms must not show in formatted stamps.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + 250ms;
}

// The unit steps from ns to µs, ms and s, then to the h/m/s form from one minute up. Trailing
// zeros drop (2500ms gives 2.5s), zero prints 0s, and a negative value keeps its sign.
TEST(FormatDuration, ShortForm) {
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {150ns, "150ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {15200ns, "15.2\u00b5s"},
      {999999ns, "999.999\u00b5s"},
      {1ms, "1ms"},
      {1234567ns, "1.234567ms"},
      {1234ms, "1.234s"},
      {2500ms, "2.5s"},
      {60s, "1m0s"},
      {90500ms, "1m30.5s"},
      {2h, "2h0m0s"},
      {3723s + 5ns, "1h2m3.000000005s"},
      {-1500us, "-1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::FormatDuration(c.d), c.want) << c.d.count();
}

// Each status class gets its own colour, and 1xx shares the 5xx colour. Latency is right-aligned
// in a fixed width, known methods are padded to seven characters, and each error follows on a
// numbered line. At a minute or more the sub-second part is cut, so 5m3.999s prints 5m3s.
TEST(FormatRequestLine, Layout) {
  const std::string day = "[IMGP] 2018/02/13 - 09:00:01 |";
  const struct {
    const char* name;
    int status;
    std::chrono::nanoseconds latency;
    const char* method;
    const char* path;
    std::vector<std::string> errors;
    std::string want;
  } cases[] = {
      {"GET 200", 200, 1234us, "GET", "/images", {},
       day + "\x1b[97;42m 200 \x1b[0m|       1.234ms | 127.0.0.1:5555 |\x1b[97;44m  \x1b[0m GET     /images\n"},
      {"POST 500", 500, 15200ns, "POST", "/restore", {},
       day + "\x1b[97;41m 500 \x1b[0m|        15.2\u00b5s | 127.0.0.1:5555 |\x1b[97;46m  \x1b[0m POST    /restore\n"},
      {"3xx", 301, 0ns, "PUT", "/a", {},
       day + "\x1b[90;47m 301 \x1b[0m|            0s | 127.0.0.1:5555 |\x1b[97;43m  \x1b[0m PUT     /a\n"},
      {"404 with errors", 404, 2ms, "GET", "/image/1/Original", {"unknown image type", "second"},
       day + "\x1b[97;43m 404 \x1b[0m|           2ms | 127.0.0.1:5555 |\x1b[97;44m  \x1b[0m GET     /image/1/Original\n" +
           "Error #01: unknown image type\nError #02: second\n"},
      {"DELETE, 1xx counts as other", 101, 1ns, "DELETE", "/", {},
       day + "\x1b[97;41m 101 \x1b[0m|           1ns | 127.0.0.1:5555 |\x1b[97;41m  \x1b[0m DELETE  /\n"},
      {"PATCH", 204, 1ns, "PATCH", "/", {},
       day + "\x1b[97;42m 204 \x1b[0m|           1ns | 127.0.0.1:5555 |\x1b[97;42m  \x1b[0m PATCH   /\n"},
      {"HEAD", 404, 1ns, "HEAD", "/", {},
       day + "\x1b[97;43m 404 \x1b[0m|           1ns | 127.0.0.1:5555 |\x1b[97;45m  \x1b[0m HEAD    /\n"},
      {"OPTIONS fills the method column", 404, 1ns, "OPTIONS", "/", {},
       day + "\x1b[97;43m 404 \x1b[0m|           1ns | 127.0.0.1:5555 |\x1b[90;47m  \x1b[0m OPTIONS /\n"},
      {"another method is uncoloured and written whole", 404, 1ns, "PROPFIND", "/", {},
       day + "\x1b[97;43m 404 \x1b[0m|           1ns | 127.0.0.1:5555 |\x1b[0m  \x1b[0m PROPFIND /\n"},
      {"a long WebSocket connection, truncated to seconds", 200, 5min + 3s + 999ms, "GET", "/ws", {},
       day + "\x1b[97;42m 200 \x1b[0m|          5m3s | 127.0.0.1:5555 |\x1b[97;44m  \x1b[0m GET     /ws\n"},
      {"exactly a minute is not truncated", 200, 60s, "GET", "/ws", {},
       day + "\x1b[97;42m 200 \x1b[0m|          1m0s | 127.0.0.1:5555 |\x1b[97;44m  \x1b[0m GET     /ws\n"},
      {"hours", 200, 1h + 1ns, "GET", "/ws", {},
       day + "\x1b[97;42m 200 \x1b[0m|        1h0m0s | 127.0.0.1:5555 |\x1b[97;44m  \x1b[0m GET     /ws\n"},
  };
  for (const auto& c : cases) {
    web::RequestRecord r{at090001(), c.status, c.latency, "127.0.0.1:5555", c.method, c.path, c.errors};
    EXPECT_EQ(web::FormatRequestLine(r), c.want) << c.name;
  }
}

// A non-blank, trimmed X-Real-Ip wins. Otherwise the trimmed first hop of X-Forwarded-For is used,
// and if that hop is empty the peer passes through with its port. Header names match in any case.
TEST(ClientAddress, HeadersThenPeer) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* want;
  } cases[] = {
      {"peer", {}, "127.0.0.1:5555"},
      {"X-Real-Ip trimmed", {{"X-Real-Ip", "  10.0.0.1 "}}, "10.0.0.1"},
      {"X-Real-Ip before X-Forwarded-For", {{"X-Forwarded-For", "10.0.0.2"}, {"X-Real-Ip", "10.0.0.1"}}, "10.0.0.1"},
      {"blank X-Real-Ip falls through", {{"X-Real-Ip", "   "}, {"X-Forwarded-For", "10.0.0.2"}}, "10.0.0.2"},
      {"first hop of X-Forwarded-For", {{"X-Forwarded-For", " 10.0.0.2 , 10.0.0.3, 10.0.0.4"}}, "10.0.0.2"},
      {"empty first hop falls through", {{"X-Forwarded-For", " , 10.0.0.3"}}, "127.0.0.1:5555"},
      {"header names in any case", {{"x-real-ip", "10.0.0.9"}}, "10.0.0.9"},
  };
  for (const auto& c : cases) {
    web::Request req{web::http::verb::get, "/", 11};
    for (const auto& [k, v] : c.headers) req.set(k, v);
    EXPECT_EQ(web::ClientAddress(req, "127.0.0.1:5555"), c.want) << c.name;
  }
}

// The query is cut and escapes decoded (%2F to a slash, %20 to a space), but encoded control bytes
// such as %0A and %1B stay in escaped form.
TEST(LoggedPath, DecodedWithoutQueryAndControlBytesEscaped) {
  EXPECT_EQ(web::LoggedPath("/images"), "/images");
  EXPECT_EQ(web::LoggedPath("/image/1/original?x=1"), "/image/1/original");
  EXPECT_EQ(web::LoggedPath("/image/%2Ftmp%2Fa%20b.png/original"), "/image//tmp/a b.png/original");
  EXPECT_EQ(web::LoggedPath("/a%0Ab%1B[31m"), "/a%0Ab%1B[31m");
}

TEST(RecoveryBlock, Layout) {
  EXPECT_EQ(web::FormatRecoveryBlock(at090001(), "EOF", "0# f\n1# g\n"),
            "2018/02/13 09:00:01 Panic recovery -> EOF\n0# f\n1# g\n\n");
  EXPECT_FALSE(web::StackTrace().empty());
}

// drain reads what is in a pipe now.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  // read returns zero only once the write end is closed and the pipe is empty. That is why p[1] is
  // closed before this runs.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(SetLogWriter, LinesAndBlocksGoToTheWriter) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  web::SetLogWriter(std::make_shared<const util::LogWriter>(std::vector<int>{p[1]}));
  web::WriteRequestLine(web::RequestRecord{at090001(), 200, 1ms, "1.2.3.4", "GET", "/info", {}});
  web::WriteRecoveryBlock("boom");
  web::SetLogWriter(nullptr);
  ::close(p[1]);
  const std::string out = drain(p[0]);
  ::close(p[0]);
  EXPECT_EQ(out.rfind("[IMGP] 2018/02/13 - 09:00:01 |", 0), 0u) << out;
  const size_t block = out.find(" Panic recovery -> boom\n");
  ASSERT_NE(block, std::string::npos) << out;
  EXPECT_EQ(out.back(), '\n');
  // The marker matched above is 24 bytes long, so this demands output after it: the stack trace
  // that WriteRecoveryBlock appends.
  EXPECT_GT(out.size(), block + 24) << "a stack trace follows";
}

}  // namespace
