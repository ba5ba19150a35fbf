#include "app/web/ws.hpp"

#include "app/web/event_channel.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "app/web/json.hpp"
#include "app/web/ws_handshake.hpp"
#include "server_fixture.hpp"

namespace {

namespace http = web::http;
namespace websocket = boost::beast::websocket;
using web_test::LogCapture;

constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";  // RFC 6455's example

// A server whose only route is "/ws"; it notes each /ws request that has
// ended, with the status its request log line would show.
class WebSocketTest : public testing::Test {
 protected:
  WebSocketTest()
      : server_([this](web::Request& req, web::Conn& conn) {
          if (req.target() != "/ws") {
            http::response<http::string_body> res{http::status::not_found, req.version()};
            res.prepare_payload();
            conn.Send(res);
            return;
          }
          {
            std::lock_guard lock(mu_);
            ++started_;
          }
          web::ServeWebSocket(req, conn, [this] {
            std::lock_guard lock(mu_);
            ended_.push_back(200);
            cv_.notify_all();
          });
          EXPECT_EQ(conn.Status(), 200);
        }) {}

  // Every /ws request must be over before the fixture goes, since the
  // handler notes its end here. The tests' clients are gone by now.
  ~WebSocketTest() override {
    std::unique_lock lock(mu_);
    const bool allEnded =
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ended_.size() == started_; });
    if (!allEnded) {
      // A session outlived its client: a fault, and its handler would touch
      // this fixture after it is gone.
      std::fputs("a /ws request did not end after its client left\n", stderr);
      std::abort();
    }
    // Events still being handed out share their sessions; the server and
    // its I/O contexts go next.
    web::EventChannel::Get().WaitIdle();
  }

  // waitEnded waits until `n` /ws requests have returned; false after 20 s.
  bool waitEnded(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ended_.size() >= n; });
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_.Port()); }

  // upgrade builds an upgrade request from valid headers, each of which a
  // case may replace (a value) or drop (nullopt).
  std::string upgrade(const std::map<std::string, std::optional<std::string>>& changes = {},
                      const char* requestLine = "GET /ws HTTP/1.1") const {
    std::vector<std::pair<std::string, std::optional<std::string>>> headers = {
        {"Host", host()},
        {"Upgrade", "websocket"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Key", kKey},
        {"Sec-WebSocket-Version", "13"},
        {"Origin", "http://localhost:1234"},
    };
    for (const auto& [name, value] : changes) {
      auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
      if (it == headers.end()) {
        headers.emplace_back(name, value);
      } else {
        it->second = value;
      }
    }
    std::string out = std::string(requestLine) + "\r\n";
    for (const auto& [name, value] : headers) {
      if (value) out += name + ": " + *value + "\r\n";
    }
    return out + "\r\n";
  }

  // rawClient is a plain TCP client that speaks the protocol by hand.
  struct rawClient {
    boost::asio::io_context io;
    web::tcp::socket socket{io};
    std::string received;

    // send writes bytes; readHead reads up to the end of the answer's header.
    void send(std::string_view bytes) { boost::asio::write(socket, boost::asio::buffer(bytes.data(), bytes.size())); }
    std::string readHead() {
      size_t end;
      while ((end = received.find("\r\n\r\n")) == std::string::npos) {
        if (!web_test::ReadSome(socket, received)) return received;
      }
      std::string head = received.substr(0, end + 4);
      received.erase(0, end + 4);
      return head;
    }
    // readExactly waits for n more bytes.
    std::string readExactly(size_t n) {
      while (received.size() < n && web_test::ReadSome(socket, received)) {
      }
      std::string out = received.substr(0, n);
      received.erase(0, std::min(n, received.size()));
      return out;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(socket.local_endpoint().port()); }
  };

  // openRaw connects, upgrades and checks the 101.
  std::unique_ptr<rawClient> openRaw() {
    auto c = std::make_unique<rawClient>();
    web_test::connect(c->socket, server_.Port());
    c->send(upgrade());
    const std::string head = c->readHead();
    EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
    EXPECT_TRUE(log_.WaitFor("INFO +++ " + c->address()));
    return c;
  }

  using wsClient = websocket::stream<web::tcp::socket>;

  // dial connects a Beast client and waits until the server has it in its
  // connection set.
  std::unique_ptr<wsClient> dial(boost::asio::io_context& io) {
    auto ws = std::make_unique<wsClient>(io);
    web_test::connect(ws->next_layer(), server_.Port());
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::origin, "http://localhost:1234"); }));
    ws->handshake(host(), "/ws");
    EXPECT_TRUE(log_.WaitFor("INFO +++ " + addressOf(*ws)));
    return ws;
  }

  static std::string addressOf(wsClient& ws) {
    return "127.0.0.1:" + std::to_string(ws.next_layer().local_endpoint().port());
  }

  static std::string readText(wsClient& ws) {
    web::beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_TRUE(ws.got_text());
    return web::beast::buffers_to_string(buffer.data());
  }

  // linesAbout lists the captured lines that name `address`, in order, with
  // the "!!!" line of that client: the sessions' steps run one at a time on
  // one I/O thread, so a session logs its "!!!" right before its "xxx".
  std::vector<std::string> linesAbout(const std::string& address) const {
    const auto lines = log_.Lines();
    std::vector<std::string> out;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == "INFO xxx " + address && i > 0 && lines[i - 1].rfind("ERRO !!! ", 0) == 0) {
        out.push_back(lines[i - 1]);
      }
      if (lines[i].find(address) != std::string::npos) out.push_back(lines[i]);
    }
    return out;
  }

  LogCapture log_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t started_ = 0;
  std::vector<int> ended_;
  web_test::TestServer server_;
};

TEST_F(WebSocketTest, RefusedHandshakesGetTheirAnswerAndAreClosed) {
  using changes = std::map<std::string, std::optional<std::string>>;
  const std::string notWS = "HTTP/1.1 400 Bad Request\r\n\r\nnot websocket protocol";
  const std::string badKey = "HTTP/1.1 400 Bad Request\r\n\r\nmismatch challenge/response";
  const std::string badVersion =
      "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n\r\nmissing or bad WebSocket Version";
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
  const std::string badProtocol = "HTTP/1.1 400 Bad Request\r\n\r\n";
  const struct {
    const char* name;
    changes change;
    std::string want;
  } cases[] = {
      {"no Upgrade", {{"Upgrade", std::nullopt}}, notWS},
      {"another Upgrade", {{"Upgrade", "h2c"}}, notWS},
      {"Upgrade with more than websocket", {{"Upgrade", "websocket, h2c"}}, notWS},
      {"no Connection", {{"Connection", std::nullopt}}, notWS},
      {"Connection without upgrade", {{"Connection", "keep-alive"}}, notWS},
      {"no key", {{"Sec-WebSocket-Key", std::nullopt}}, badKey},
      {"empty key", {{"Sec-WebSocket-Key", ""}}, badKey},
      {"oversized key", {{"Sec-WebSocket-Key", std::string(25, 'A')}}, badKey},
      {"version 8", {{"Sec-WebSocket-Version", "8"}}, badVersion},
      {"no version", {{"Sec-WebSocket-Version", std::nullopt}}, badVersion},
      {"no Origin", {{"Origin", std::nullopt}}, forbidden},
      {"empty Origin", {{"Origin", ""}}, forbidden},
      {"Origin null", {{"Origin", "null"}}, forbidden},
      {"foreign Origin", {{"Origin", "http://evil.example"}}, forbidden},
      {"Origin that is a path", {{"Origin", "/app"}}, forbidden},
      {"two sub-protocols", {{"Sec-WebSocket-Protocol", "chat, superchat"}}, badProtocol},
      {"a trailing comma makes two", {{"Sec-WebSocket-Protocol", "chat,"}}, badProtocol},
      // The checks run in order: the first failing one answers.
      {"key before version", {{"Sec-WebSocket-Key", std::nullopt}, {"Sec-WebSocket-Version", "8"}}, badKey},
      {"Origin before sub-protocols", {{"Origin", std::nullopt}, {"Sec-WebSocket-Protocol", "a,b"}}, forbidden},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(web_test::RawExchange(server_.Port(), upgrade(c.change)), c.want) << c.name;
    ++n;
  }
  EXPECT_EQ(web_test::RawExchange(server_.Port(), upgrade({}, "GET /ws HTTP/1.0")), notWS);
  ASSERT_TRUE(waitEnded(n + 1));
  std::lock_guard lock(mu_);
  EXPECT_TRUE(std::all_of(ended_.begin(), ended_.end(), [](int s) { return s == 200; }));
  for (const auto& l : log_.Lines()) EXPECT_EQ(l.find("+++"), std::string::npos) << l;
}

TEST(WebSocketHandshake, HostAndTargetMustFormAnAddress) {
  auto request = [](const char* host) {
    web::Request req{http::verb::get, "/ws", 11};
    if (host) req.set(http::field::host, host);
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::sec_websocket_key, kKey);
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::origin, "file://");
    return req;
  };
  EXPECT_TRUE(web::CheckHandshake(request("localhost:8080")).Accepted);
  for (const char* bad : {"local host", "a[b", static_cast<const char*>(nullptr)}) {
    const auto hs = web::CheckHandshake(request(bad));
    EXPECT_FALSE(hs.Accepted) << (bad ? bad : "(none)");
    const std::string prefix = std::string("HTTP/1.1 400 Bad Request\r\n\r\nparse \"ws://") + (bad ? bad : "") + "/ws\": ";
    EXPECT_EQ(hs.Answer.rfind(prefix, 0), 0u) << hs.Answer;
    EXPECT_GT(hs.Answer.size(), prefix.size()) << "the parse error is told";
  }
}

TEST_F(WebSocketTest, AcceptedHandshakes) {
  using changes = std::map<std::string, std::optional<std::string>>;
  const struct {
    const char* name;
    changes change;
    const char* protocol;
  } cases[] = {
      {"loopback web origin", {}, ""},
      {"file origin", {{"Origin", "file://"}}, ""},
      {"Upgrade and Connection in other cases, Connection a list",
       {{"Upgrade", "WebSocket"}, {"Connection", "keep-alive, UPGRADE"}},
       ""},
      {"one sub-protocol is echoed", {{"Sec-WebSocket-Protocol", " chat "}}, "chat"},
  };
  for (const auto& c : cases) {
    rawClient raw;
    web_test::connect(raw.socket, server_.Port());
    raw.send(upgrade(c.change));
    const std::string head = raw.readHead();
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    web::beast::error_code ec;
    parser.put(boost::asio::buffer(head), ec);
    ASSERT_FALSE(ec) << c.name << ": " << head;
    const auto& res = parser.get();
    EXPECT_EQ(res.result(), http::status::switching_protocols) << c.name;
    EXPECT_EQ(res[http::field::upgrade], "websocket") << c.name;
    EXPECT_EQ(res[http::field::connection], "Upgrade") << c.name;
    EXPECT_EQ(res[http::field::sec_websocket_accept], kAccept) << c.name;
    EXPECT_EQ(res[http::field::sec_websocket_protocol], c.protocol) << c.name;
    EXPECT_TRUE(raw.received.empty()) << c.name << ": the server sends nothing on connecting";
  }
}

TEST_F(WebSocketTest, EventsAreTextFramesByteForByte) {
  auto c = openRaw();
  const std::string longID(200, '9');
  web::Broadcast(web::StartEvent("7"));
  web::Broadcast(web::SuccessEvent("7", 10423));
  web::Broadcast(web::FailedEvent("7", "COMPRESS_LARGER"));
  web::Broadcast(web::StartEvent("<&>"));
  web::Broadcast(web::StartEvent(longID));
  // FIN + text, no mask, the length in its shortest form.
  const auto frame = [](const std::string& text) {
    const size_t n = text.size();
    if (n < 126) return std::string{'\x81', static_cast<char>(n)} + text;
    return std::string{'\x81', '\x7e', static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} + text;
  };
  const std::string longText = R"({"event":"COMPRESS_START","id":")" + longID + R"("})";
  ASSERT_GE(longText.size(), 126u);
  const std::string want = frame(R"({"event":"COMPRESS_START","id":"7"})") +
                           frame(R"({"compressedSize":10423,"event":"COMPRESS_SUCCESS","id":"7"})") +
                           frame(R"({"error":"COMPRESS_LARGER","event":"COMPRESS_FAILED","id":"7"})") +
                           frame(R"({"event":"COMPRESS_START","id":"\u003c\u0026\u003e"})") + frame(longText);
  EXPECT_EQ(c->readExactly(want.size()), want);
}

TEST_F(WebSocketTest, BroadcastLogsTheEvent) {
  web::Broadcast(web::StartEvent("7"));
  web::Broadcast(web::SuccessEvent("8", 10423));
  web::Broadcast(web::FailedEvent("9", "COMPRESS_FILE_FAILED"));
  const auto lines = log_.Lines();
  const std::vector<std::string> want = {
      "INFO ~~> map[event:COMPRESS_START id:7]",
      "INFO ~~> map[compressedSize:10423 event:COMPRESS_SUCCESS id:8]",
      "INFO ~~> map[error:COMPRESS_FILE_FAILED event:COMPRESS_FAILED id:9]",
  };
  std::vector<std::string> got;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(got), [](const std::string& l) {
    return l.rfind("INFO ~~> ", 0) == 0;
  });
  EXPECT_EQ(got, want);
  EXPECT_EQ(web::RenderEvent(nlohmann::json{{"b", {1, "x"}}, {"a", nullptr}, {"c", true}}), "map[a:<nil> b:[1 x] c:true]");
}

TEST_F(WebSocketTest, TwoClientsGetTheSameEventsInTheSameOrder) {
  boost::asio::io_context io;
  auto a = dial(io);
  auto b = dial(io);
  std::vector<std::string> sent;
  for (int i = 0; i < 30; ++i) {
    const std::string id = std::to_string(i);
    nlohmann::json event = i % 3 == 0 ? web::StartEvent(id)
                           : i % 3 == 1 ? web::SuccessEvent(id, i * 100)
                                        : web::FailedEvent(id, "COMPRESS_FAILED");
    sent.push_back(web::EncodeJSON(event));
    web::Broadcast(std::move(event));
  }
  std::vector<std::string> gotA, gotB;
  for (size_t i = 0; i < sent.size(); ++i) gotA.push_back(readText(*a));
  for (size_t i = 0; i < sent.size(); ++i) gotB.push_back(readText(*b));
  EXPECT_EQ(gotA, sent);
  EXPECT_EQ(gotB, sent);
}

TEST_F(WebSocketTest, NothingIsReplayedToALaterClient) {
  boost::asio::io_context io;
  auto a = dial(io);
  web::Broadcast(web::StartEvent("1"));
  // Once a has it, the broadcaster is done with event 1.
  EXPECT_EQ(readText(*a), R"({"event":"COMPRESS_START","id":"1"})");
  auto b = dial(io);
  web::Broadcast(web::StartEvent("2"));
  EXPECT_EQ(readText(*b), R"({"event":"COMPRESS_START","id":"2"})");
  EXPECT_EQ(readText(*a), R"({"event":"COMPRESS_START","id":"2"})");
}

TEST_F(WebSocketTest, PingIsAnsweredAndTheClientStays) {
  boost::asio::io_context io;
  auto ws = dial(io);
  std::vector<std::string> pongs;
  ws->control_callback([&](websocket::frame_type kind, std::string_view payload) {
    if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
  });
  ws->ping("are you there");
  ws->pong("unasked");  // ignored by the server
  web::Broadcast(web::StartEvent("5"));
  EXPECT_EQ(readText(*ws), R"({"event":"COMPRESS_START","id":"5"})");
  web::Broadcast(web::StartEvent("6"));
  EXPECT_EQ(readText(*ws), R"({"event":"COMPRESS_START","id":"6"})");
  // The pong may come after an event the broadcaster sent first; frames are
  // only read on the way to a message, so keep the events coming.
  for (int i = 0; pongs.empty() && i < 200; ++i) {
    web::Broadcast(web::StartEvent("7"));
    readText(*ws);
  }
  EXPECT_EQ(pongs, std::vector<std::string>{"are you there"});
  for (const auto& l : linesAbout(addressOf(*ws))) EXPECT_EQ(l.find("!!!"), std::string::npos) << l;
}

TEST_F(WebSocketTest, AMessageEndsTheConnection) {
  boost::asio::io_context io;
  auto ws = dial(io);
  const std::string address = addressOf(*ws);
  ws->text(true);
  ws->write(boost::asio::buffer(std::string("bye")));
  ASSERT_TRUE(log_.WaitFor("INFO xxx " + address));
  EXPECT_EQ(linesAbout(address),
            (std::vector<std::string>{"INFO +++ " + address, "ERRO !!! <nil>", "INFO xxx " + address}));
  // The server closes the socket without a close frame.
  web::beast::flat_buffer buffer;
  web::beast::error_code ec;
  ws->read(buffer, ec);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, websocket::error::closed) << ec.message();
  // The /ws request ends only now, and its log line would show 200.
  ASSERT_TRUE(waitEnded(1));
  std::lock_guard lock(mu_);
  EXPECT_EQ(ended_, std::vector<int>{200});
}

TEST_F(WebSocketTest, TheRequestLastsAsLongAsTheConnection) {
  boost::asio::io_context io;
  auto ws = dial(io);
  web::Broadcast(web::StartEvent("1"));
  EXPECT_EQ(readText(*ws), R"({"event":"COMPRESS_START","id":"1"})");
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(ended_.empty()) << "the /ws request ended while its client was connected";
  }
  ws->next_layer().close();  // gone without a close frame
  EXPECT_TRUE(waitEnded(1));
}

TEST_F(WebSocketTest, CloseFrameEndsTheWait) {
  boost::asio::io_context io;
  auto ws = dial(io);
  const std::string address = addressOf(*ws);
  ws->close(websocket::close_code::normal);
  ASSERT_TRUE(log_.WaitFor("INFO xxx " + address));
  const auto lines = linesAbout(address);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("ERRO !!! ", 0), 0u);
  EXPECT_NE(lines[1], "ERRO !!! <nil>");
}

TEST_F(WebSocketTest, UnmaskedFrameIsAProtocolError) {
  auto c = openRaw();
  const std::string address = c->address();
  c->send("\x81\x02hi");  // a client frame must be masked
  EXPECT_EQ(c->readExactly(4), "\x88\x02\x03\xea");  // close, status 1002
  c->socket.close();  // as a client does once it has the close frame
  ASSERT_TRUE(log_.WaitFor("INFO xxx " + address));
  const auto lines = linesAbout(address);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1], "ERRO !!! <nil>");
}

TEST_F(WebSocketTest, ClientThatVanishesLeavesTheSet) {
  auto c = openRaw();
  const std::string address = c->address();
  c->socket.close();
  ASSERT_TRUE(log_.WaitFor("INFO xxx " + address));
  // Events after it left go nowhere and hurt no one.
  boost::asio::io_context io;
  auto ws = dial(io);
  web::Broadcast(web::StartEvent("9"));
  EXPECT_EQ(readText(*ws), R"({"event":"COMPRESS_START","id":"9"})");
}

TEST_F(WebSocketTest, ClosingHandshakeEndsInTimeWhateverTheClientDoes) {
  auto c = openRaw();
  const std::string address = c->address();
  const auto start = std::chrono::steady_clock::now();
  c->send("\x81\x02hi");  // a client frame must be masked
  EXPECT_EQ(c->readExactly(4), "\x88\x02\x03\xea");  // close, status 1002
  // The client keeps its socket open and sends nothing more.
  ASSERT_TRUE(log_.WaitFor("INFO xxx " + address));
  // About 5 s; the bound is loose so a busy machine does not fail it, but
  // far below the client's whole stay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  std::string rest;
  EXPECT_FALSE(web_test::ReadSome(c->socket, rest)) << "the server kept the connection";
}

TEST_F(WebSocketTest, AClientThatNeverReadsIsDroppedAndTheOthersGetEverything) {
  // A small receive window, so its unread events pile up on the server.
  rawClient slow;
  slow.socket.open(web::tcp::v4());
  slow.socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
  web_test::connect(slow.socket, server_.Port());
  slow.send(upgrade());
  ASSERT_EQ(slow.readHead().rfind("HTTP/1.1 101 ", 0), 0u);
  ASSERT_TRUE(log_.WaitFor("INFO +++ " + slow.address()));

  boost::asio::io_context io;
  auto good = dial(io);
  timeval tv{20, 0};  // a lost event fails the read instead of hanging it
  ::setsockopt(good->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // Paced like real events, in batches the good client takes in.
  const auto dropped = [&] {
    for (const auto& l : log_.Lines()) {
      if (l == "INFO xxx " + slow.address()) return true;
    }
    return false;
  };
  int sent = 0;
  while (!dropped() && sent < 20000) {
    for (int i = 0; i < 250; ++i) web::Broadcast(web::StartEvent(std::to_string(sent + i)));
    for (int i = 0; i < 250; ++i) {
      ASSERT_EQ(readText(*good), R"({"event":"COMPRESS_START","id":")" + std::to_string(sent + i) + R"("})");
    }
    sent += 250;
  }
  ASSERT_TRUE(dropped()) << sent << " events went out and the slow client is still in the set";
  EXPECT_TRUE(log_.WaitFor("ERRO !!! too many unsent events"));

  // What it reads now: the events that made it out, then a close with 1008.
  std::string closeFrame;
  for (;;) {
    std::string head = slow.readExactly(2);
    ASSERT_EQ(head.size(), 2u) << "no close frame";
    const size_t len = static_cast<unsigned char>(head[1]) & 0x7F;
    ASSERT_LT(len, 126u);
    std::string payload = slow.readExactly(len);
    if ((static_cast<unsigned char>(head[0]) & 0x0F) == 0x8) {
      closeFrame = payload;
      break;
    }
  }
  EXPECT_EQ(closeFrame.substr(0, 2), "\x03\xf0");  // 1008

  // The good client is still served.
  web::Broadcast(web::StartEvent("last"));
  EXPECT_EQ(readText(*good), R"({"event":"COMPRESS_START","id":"last"})");
}

}  // namespace
