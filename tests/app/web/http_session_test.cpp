#include "app/web/http_session.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "server_fixture.hpp"

namespace {

namespace http = web::http;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using Answer = http::response<http::string_body>;

// pattern is `n` bytes that differ from one offset to the next, so a byte
// lost, doubled or moved shows.
std::string pattern(std::size_t n, unsigned seed = 0) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251 + seed) % 26);
  return out;
}

// client is a blocking connection that speaks HTTP by hand. Every wait is
// bounded, so a server that never answers or never closes fails the test.
struct client {
  boost::asio::io_context io;
  web::tcp::socket socket{io};
  std::string received;

  // A `receiveBuffer` of 0 keeps the system's receive buffer size.
  explicit client(std::uint16_t port, int receiveBuffer = 0) {
    socket.open(web::tcp::v4());
    if (receiveBuffer > 0) socket.set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer));
    web_test::connect(socket, port);
  }

  // send writes bytes; false once the server has dropped the connection.
  bool send(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // readAnswer parses the next answer, its header alone for a HEAD request;
  // nothing when the connection ends (or 20 s pass) before it is whole, or
  // the bytes are no answer.
  std::optional<Answer> readAnswer(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    parser.eager(true);
    for (;;) {
      while (!received.empty() && !parser.is_done()) {
        beast::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(received), ec);
        received.erase(0, used);
        if (ec && ec != http::error::need_more) return std::nullopt;
        if (ec || used == 0) break;
      }
      if (parser.is_done()) return parser.release();
      if (!web_test::ReadSome(socket, received)) return std::nullopt;
    }
  }

  // waitClosed keeps what arrives until the server closes the connection;
  // false when it is still open after `limit`.
  bool waitClosed(std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{socket.native_handle(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char buf[64 * 1024];
      const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return true;  // closed, or reset
      received.append(buf, static_cast<std::size_t>(n));
    }
  }
};

std::string get(std::string_view target, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// echoServer answers "target:body" to every request; a target under /pool
// is handled on the blocking pool, the others on the I/O thread. It counts
// the requests that reached it.
struct echoServer {
  std::atomic<int> handled{0};
  web_test::TestServer server;

  explicit echoServer(std::optional<web::Deadlines> deadlines = std::nullopt)
      : server(
            [this](web::Request& req, web::Conn& conn) {
              ++handled;
              auto res = web::TextAnswer(req, http::status::ok, "text/plain",
                                         std::string(req.target()) + ":" + req.body());
              conn.Send(res);
            },
            [](const web::Request& req) { return req.target().starts_with("/pool"); }, deadlines) {}

  std::uint16_t port() const { return server.Port(); }
};

// Short deadlines for a head and a body, and an Idle far beyond any wait
// here: a connection closed in time was closed by the step's own deadline.
constexpr web::Deadlines kShortSteps{.Idle = 60s, .Header = 300ms, .Body = 300ms, .Write = 300ms};

// --- Conn: the shared tail of an answer ---

TEST(ConnTest, SharedTailKeepsItsPlaceAfterTheBufferedBytes) {
  const auto tail = std::make_shared<const std::string>(pattern(1000));
  http::response<http::empty_body> head{http::status::ok, 11};
  head.content_length(tail->size());
  std::string header;
  web::SerializeInto(header, head, true);

  {  // header buffered, tail held as it is
    web::Conn conn("peer");
    ASSERT_TRUE(conn.SendHeader(head));
    ASSERT_TRUE(conn.WriteShared(tail));
    EXPECT_EQ(conn.Pending(), header);
    EXPECT_EQ(conn.ReleaseSharedTail(), tail);  // the same bytes, not a copy
  }

  // Whatever follows a shared tail goes after it.
  http::response<http::string_body> whole{http::status::ok, 11};
  whole.body() = "whole";
  whole.prepare_payload();
  std::string wholeBytes;
  web::SerializeInto(wholeBytes, whole, false);
  const auto second = std::make_shared<const std::string>("second");
  const struct {
    const char* name;
    std::function<bool(web::Conn&)> follow;
    std::string expected;
  } followers[] = {
      {"Write", [](web::Conn& c) { return c.Write("more"); }, "more"},
      {"WriteShared", [&](web::Conn& c) { return c.WriteShared(second); }, "second"},
      {"Send", [&](web::Conn& c) { return c.Send(whole); }, wholeBytes},
  };
  for (const auto& f : followers) {
    SCOPED_TRACE(f.name);
    web::Conn conn("peer");
    ASSERT_TRUE(conn.SendHeader(head));
    ASSERT_TRUE(conn.WriteShared(tail));
    ASSERT_TRUE(f.follow(conn));
    EXPECT_EQ(conn.Pending(), header + *tail + f.expected);
    EXPECT_EQ(conn.ReleaseSharedTail(), nullptr);
  }

  {  // a Conn that flushes (one on the pool) copies the tail like Write
    std::string flushed;
    web::Conn conn("peer", [&](std::string& bytes) {
      flushed += bytes;
      bytes.clear();
      return true;
    });
    ASSERT_TRUE(conn.SendHeader(head));
    ASSERT_TRUE(conn.WriteShared(tail));
    EXPECT_EQ(conn.ReleaseSharedTail(), nullptr);
    ASSERT_TRUE(conn.Flush());
    EXPECT_EQ(flushed, header + *tail);
    EXPECT_EQ(conn.Pending(), "");
  }
}

// An answer whose body is a shared text, on the I/O thread (written from the
// shared bytes) and on the pool (copied): GET gets it byte for byte, HEAD the
// header alone, and the kept-alive connection goes on in step.
TEST(HttpSessionTest, SharedTailArrivesWholeAndHeadGetsTheHeaderAlone) {
  const std::string body = pattern(3 << 20);  // more than a socket takes at once
  web_test::TestServer server(
      [&](web::Request& req, web::Conn& conn) {
        if (!req.target().ends_with("/shared")) {
          auto res = web::TextAnswer(req, http::status::ok, "text/plain", "next");
          conn.Send(res);
          return;
        }
        http::response<http::empty_body> res{http::status::ok, req.version()};
        res.content_length(body.size());
        if (!conn.SendHeader(res) || req.method() == http::verb::head) return;
        conn.WriteShared(std::make_shared<const std::string>(body));  // the session alone holds it now
      },
      [](const web::Request& req) { return req.target().starts_with("/pool"); });

  for (const char* target : {"/shared", "/pool/shared"}) {
    SCOPED_TRACE(target);
    client c(server.Port());
    ASSERT_TRUE(c.send(get(target)));
    auto got = c.readAnswer();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->result(), http::status::ok);
    EXPECT_TRUE(got->body() == body) << "body of " << got->body().size() << " bytes differs";

    ASSERT_TRUE(c.send(get(target, "HEAD")));
    got = c.readAnswer(true);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[http::field::content_length], std::to_string(body.size()));

    ASSERT_TRUE(c.send(get("/next")));
    got = c.readAnswer();
    ASSERT_TRUE(got) << "the connection fell out of step after HEAD";
    EXPECT_EQ(got->body(), "next");
    EXPECT_EQ(c.received, "");
  }
}

// --- Deadlines ---

// A head that never completes is dropped after Header even while bytes
// still trickle in, and a body that stops half way after Body; neither
// reaches the handler, and the client gets no answer, only the close.
TEST(HttpSessionTest, StalledHeadAndBodyAreDroppedByTheirDeadlines) {
  echoServer server(kShortSteps);
  {
    SCOPED_TRACE("head trickling in");
    client c(server.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {  // a byte every 100 ms, for up to 20 s
      if (!c.send("a")) break;
      closed = c.waitClosed(100ms);
    }
    EXPECT_TRUE(closed || c.waitClosed(100ms)) << "a trickling head was never dropped";
    EXPECT_EQ(c.received, "");
  }
  {
    SCOPED_TRACE("body stopping half way");
    client c(server.port());
    ASSERT_TRUE(c.send("POST /pool/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n" + pattern(50)));
    EXPECT_TRUE(c.waitClosed());
    EXPECT_EQ(c.received, "");
  }
  EXPECT_EQ(server.handled, 0);
}

// A connection may stay quiet for longer than Header as long as it is
// within Idle, and is served when it speaks; a kept-alive one that then
// stays quiet past Idle is closed.
TEST(HttpSessionTest, QuietConnectionIsServedWithinIdleAndClosedAfterIt) {
  echoServer server(web::Deadlines{.Idle = 3s, .Header = 200ms, .Body = 200ms, .Write = 200ms});
  client c(server.port());
  std::this_thread::sleep_for(800ms);  // four Header deadlines, well within Idle
  ASSERT_TRUE(c.send(get("/late")));
  const auto got = c.readAnswer();
  ASSERT_TRUE(got) << "a connection quiet for less than Idle was dropped";
  EXPECT_EQ(got->body(), "/late:");
  EXPECT_TRUE(c.waitClosed()) << "a connection idle past Idle stayed open";
  EXPECT_EQ(c.received, "");
}

// A handler on the pool that works for longer than every deadline, with
// flushed writes before and after its pauses, still delivers its whole
// answer: no deadline runs while it works, only during its writes.
TEST(HttpSessionTest, LongPoolHandlerDeliversItsWholeAnswer) {
  // Deadlines long enough for a loaded machine's client to keep reading,
  // pauses well past them.
  const web::Deadlines deadlines{.Idle = 1s, .Header = 1s, .Body = 1s, .Write = 1s};
  const std::string first = pattern(web::kFlushAt + 100'000, 1);
  const std::string second = pattern(web::kFlushAt + 100'000, 2);
  std::atomic<bool> writesOk{false};
  web_test::TestServer server(
      [&](web::Request& req, web::Conn& conn) {
        std::this_thread::sleep_for(2500ms);  // work before the answer begins
        http::response<http::empty_body> res{http::status::ok, req.version()};
        res.content_length(first.size() + second.size());
        bool ok = conn.SendHeader(res) && conn.Write(first);  // past kFlushAt: flushed
        std::this_thread::sleep_for(2500ms);  // work between two writes
        ok = ok && conn.Write(second) && conn.Flush();
        writesOk = ok;
      },
      nullptr, deadlines);
  client c(server.Port());
  ASSERT_TRUE(c.send(get("/slow")));
  const auto got = c.readAnswer();
  ASSERT_TRUE(got) << "the answer was cut short";
  EXPECT_TRUE(got->body() == first + second) << "body of " << got->body().size() << " bytes differs";
  EXPECT_TRUE(writesOk);
}

// A client that reads nothing while a pool handler writes MiBs is
// disconnected once a write has waited Write, and the handler's Write and
// Flush then fail, so it is released instead of waiting for ever.
TEST(HttpSessionTest, ClientThatReadsNothingIsDroppedAndTheHandlerReleased) {
  constexpr std::size_t kChunk = 256 * 1024;
  constexpr std::size_t kCap = 512ull << 20;  // far more than the socket buffers hold
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool flushed = true;
  std::size_t written = 0;
  web_test::TestServer server(
      [&](web::Request& req, web::Conn& conn) {
        http::response<http::empty_body> res{http::status::ok, req.version()};
        res.content_length(kCap);
        const std::string chunk = pattern(kChunk);
        std::size_t n = 0;
        bool ok = conn.SendHeader(res);
        while (ok && n < kCap) {
          ok = conn.Write(chunk);
          if (ok) n += kChunk;
        }
        const bool flushOk = conn.Flush();
        std::lock_guard lock(mu);
        done = true;
        flushed = flushOk;
        written = n;
        cv.notify_all();
      },
      nullptr, web::Deadlines{.Idle = 60s, .Header = 60s, .Body = 60s, .Write = 300ms});
  // Declared after the server, so it goes first: should the handler be stuck,
  // the closed client frees it and the server can stop.
  client c(server.Port(), 16 * 1024);
  ASSERT_TRUE(c.send(get("/big")));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return done; })) << "the handler is still stuck in a write";
    EXPECT_LT(written, kCap);
    EXPECT_FALSE(flushed);
  }
  EXPECT_TRUE(c.waitClosed());
  EXPECT_LT(c.received.size(), kCap);
}

// A pool handler still at work when the server shuts down, which flushes
// only after every I/O context has run out of other work, gets its flush
// done (or refused), and Shutdown returns once it has.
TEST(HttpSessionTest, ShutdownWaitsForAPoolHandlerThatFlushesLate) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, stopping = false, finished = false, shutDown = false;
  // Write bounds the flush; it is also the watch's period, so no timer of
  // the session keeps its context busy for long.
  web_test::TestServer server(
      [&](web::Request& req, web::Conn& conn) {
        std::unique_lock lock(mu);
        started = true;
        cv.notify_all();
        cv.wait_for(lock, 20s, [&] { return stopping; });
        lock.unlock();
        std::this_thread::sleep_for(1s);  // meanwhile the contexts lose their other work
        http::response<http::empty_body> res{http::status::ok, req.version()};
        res.content_length(web::kFlushAt + 1);
        (void)(conn.SendHeader(res) && conn.Write(pattern(web::kFlushAt + 1)));
        lock.lock();
        finished = true;
      },
      nullptr, web::Deadlines{.Idle = 60s, .Header = 60s, .Body = 60s, .Write = 200ms});
  client c(server.Port());
  ASSERT_TRUE(c.send(get("/late")));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return started; }));
  }
  std::thread stopper([&] {
    server.Server().Shutdown();
    std::lock_guard lock(mu);
    shutDown = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  stopping = true;
  cv.notify_all();
  if (!cv.wait_for(lock, 20s, [&] { return shutDown; })) {
    // The stuck Shutdown cannot be joined, nor the server destroyed.
    std::fputs("Shutdown did not return while a pool handler flushed\n", stderr);
    std::abort();
  }
  EXPECT_TRUE(finished);
  lock.unlock();
  stopper.join();
}

// --- Parsing ---

// Requests sent together are answered one by one in order, through the
// I/O thread and the pool alike, a body and the next head in one write
// included; a head split across writes with pauses is answered too.
TEST(HttpSessionTest, PipelinedAndSplitRequestsAreAnsweredInOrder) {
  echoServer server;
  {
    SCOPED_TRACE("pipelined");
    client c(server.port());
    ASSERT_TRUE(c.send(get("/pool/a") + "POST /b HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nxyz" +
                       get("/c")));
    for (const char* expected : {"/pool/a:", "/b:xyz", "/c:"}) {
      const auto got = c.readAnswer();
      ASSERT_TRUE(got) << "no answer for " << expected;
      EXPECT_EQ(got->body(), expected);
    }
  }
  {
    SCOPED_TRACE("split head");
    client c(server.port());
    for (const char* part : {"GE", "T /split HTTP/1.1\r\n", "Host: 127.0.0.1\r", "\n", "\r\n"}) {
      ASSERT_TRUE(c.send(part));
      std::this_thread::sleep_for(50ms);  // so each part comes in a read of its own
    }
    const auto got = c.readAnswer();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body(), "/split:");
  }
  EXPECT_EQ(server.handled, 4);
}

// Requests the session refuses: each gets its status and the connection
// closes, and none reaches the handler.
TEST(HttpSessionTest, BadRequestsAreRefusedAndClosed) {
  echoServer server;
  const std::string hostLine = "Host: 127.0.0.1\r\n";
  const std::string getHead = "GET / HTTP/1.1\r\n" + hostLine;
  const std::string postHead = "POST / HTTP/1.1\r\n" + hostLine;
  const std::string overLimit = std::to_string(web::kBodyLimit + 1);
  const struct {
    const char* name;
    std::string bytes;
    http::status expected;
  } cases[] = {
      {"head over 64 KiB in one write", getHead + "X-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       http::status::request_header_fields_too_large},
      {"not a request line", "HELLO THERE\r\n\r\n", http::status::bad_request},
      {"two Host headers", getHead + hostLine + "\r\n", http::status::bad_request},
      {"bad Content-Length", postHead + "Content-Length: 1x\r\n\r\n", http::status::bad_request},
      {"bad chunk", postHead + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", http::status::bad_request},
      {"body over the limit", postHead + "Content-Length: " + overLimit + "\r\n\r\n",
       http::status::payload_too_large},
      {"chunk over the limit", postHead + "Transfer-Encoding: chunked\r\n\r\n1000001\r\nabc",  // 16 MiB + 1
       http::status::payload_too_large},
      {"bad request after a good one", get("/fine") + getHead + hostLine + "\r\n", http::status::bad_request},
  };
  int good = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    client c(server.port());
    ASSERT_TRUE(c.send(tc.bytes));
    auto got = c.readAnswer();
    if (got && got->body() == "/fine:") {
      ++good;
      got = c.readAnswer();
    }
    ASSERT_TRUE(got) << "no answer";
    EXPECT_EQ(got->result(), tc.expected);
    EXPECT_TRUE(c.waitClosed());
  }
  EXPECT_EQ(server.handled, good);
  EXPECT_EQ(good, 1);
}

}  // namespace
