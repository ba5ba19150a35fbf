// The HTTP API of the built server, end to end: the real binary on a free
// loopback port, with fake tools that halve, grow or stall on demand.

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "app/util/img/png_encode.hpp"
#include "app/web/json.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "../app/task/fake_tools.hpp"
#include "../app/web/server_fixture.hpp"

namespace {

namespace http = web::http;
namespace websocket = boost::beast::websocket;
using task_testing::FakeTools;
using task_testing::MakeGIF;
using task_testing::MakeJPEG;
using task_testing::MakePNG;
using testing_support::ReadFile;
using testing_support::Subprocess;
using testing_support::TempDir;
using testing_support::WriteFile;

using Response = http::response<http::string_body>;

// A real 8x8 grey PNG, for a thumbnail that can be made.
std::string realPNG() {
  // Each row is one shade, y*30: row 0 is 0 and row 7 is 210, all within a byte, so the image has
  // eight bands and encodes to a PNG that can be decoded again, unlike the fake images the tools
  // helpers make.
  img::Image image(8, 8, img::PixelLayout::kGrey8);
  for (std::uint32_t y = 0; y < 8; ++y) std::fill_n(image.Row(y), 8, static_cast<std::uint8_t>(y * 30));
  // The encoded bytes are taken out of the result and turned into a std::string, the form
  // WriteFile and the body comparisons use.
  const auto bytes = img::PNGImageToBytes(image).Value();
  return std::string(bytes.begin(), bytes.end());
}

// Each test gets its own run of the built imgpress binary on a free loopback port, pointed at the
// fake tools' bin and cache directories, and its own temporary image directory.
class Api : public testing::Test {
 protected:
  Api()
      : port_(testing_support::FreePort()),
        server_({testing_support::BuildDir() + "/imgpress", "-port", std::to_string(port_), "-binDir",
                 tools_.BinDir(), "-cacheDir", tools_.CacheDir()},
                {"vexa_debug", "IMGPRESS_LISTEN"}) {
    // The start-up lines come from a task of their own: the port may open
    // a moment later.
    if (web_test::WaitAccepting(static_cast<std::uint16_t>(port_))) return;
    // The port never opened: give the process up to a second to finish before the failure is
    // recorded with what it wrote to stderr.
    server_.Wait(std::chrono::seconds(1));
    ADD_FAILURE() << "server did not start: " << server_.Stderr();
  }

  // Requests are HTTP/1.1 and carry a loopback Host with the server's port, since a foreign Host
  // is answered 403 (see ForeignHostsAndOriginsAreRefused).
  web::Request request(http::verb method, const std::string& target, const std::string& body = "") {
    web::Request req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.body() = body;
    return req;
  }
  Response send(web::Request req) { return web_test::Fetch(static_cast<std::uint16_t>(port_), std::move(req)); }
  Response get(const std::string& target) { return send(request(http::verb::get, target)); }
  Response post(const std::string& target, const std::string& body) {
    return send(request(http::verb::post, target, body));
  }
  // waitLog waits until the server's output holds `text`.
  bool waitLog(const std::string& text) { return server_.WaitForStdout(text); }
  // The whole stdout so far; request lines, event lines and warnings are searched for in it.
  std::string log() { return server_.Stdout(); }

  // include registers `paths` and waits until each new image's compression
  // has ended (one "compress" result line each).
  nlohmann::json includeAndWait(const std::string& paths) {
    // The answer lists only images new to the server, so only those are waited for.
    const auto res = post("/include", R"({"paths":)" + paths + "}");
    const auto files = nlohmann::json::parse(res.body())["files"];
    for (const auto& f : files) {
      const std::string id = f["id"];
      // The closing "]" ties the match to the whole id: the event line ends with the id, so
      // "id:1]" does not match the line of image 12, whose text is "id:12]". Failure and success
      // both count as ended.
      EXPECT_TRUE(server_.WaitForOutput(
          [&](const std::string& out, const std::string&) {
            return out.find("event:COMPRESS_SUCCESS id:" + id + "]") != std::string::npos ||
                   out.find("event:COMPRESS_FAILED id:" + id + "]") != std::string::npos;
          },
          std::chrono::seconds(20)));
    }
    return files;
  }

  // Members are built in declaration order: tools_ and port_ exist before server_, whose command
  // line uses tools_.BinDir(), tools_.CacheDir() and port_.
  FakeTools tools_;
  TempDir images_;
  int port_;
  Subprocess server_;
};

// Each case is sent on its own and its status, Content-Type and body are compared; failing bodies
// get 500 with neither a Content-Type nor a body. The case with text after the JSON object still
// answers 200.
TEST_F(Api, RouteTableAnswers) {
  struct Case {
    http::verb method;
    std::string target, body;
    int status;
    std::string contentType, answer;
  } cases[] = {
      {http::verb::get, "/info", "", 200, "application/json; charset=utf-8", "{\"ack\":true}\n"},
      {http::verb::get, "/images", "", 200, "application/json; charset=utf-8", "{\"files\":[]}\n"},
      {http::verb::post, "/include", "{}", 200, "application/json; charset=utf-8", "{\"files\":[]}\n"},
      {http::verb::post, "/include", R"({"paths":[]} trailing {)", 200, "application/json; charset=utf-8",
       "{\"files\":[]}\n"},
      {http::verb::post, "/remove", R"({"ids":["nope"]})", 200, "application/json; charset=utf-8",
       "{\"success\":true}\n"},
      {http::verb::post, "/restore", R"({"ids":[]})", 200, "application/json; charset=utf-8", "{\"success\":true}\n"},
      {http::verb::post, "/compress", "null", 200, "application/json; charset=utf-8", "{\"ack\":true}\n"},
      // Bodies that cannot be decoded end in the recovery layer.
      {http::verb::post, "/restore", "", 500, "", ""},
      {http::verb::post, "/compress", "not json", 500, "", ""},
      {http::verb::post, "/include", R"({"paths":"x"})", 500, "", ""},
      // Unknown paths and methods.
      {http::verb::get, "/include", "", 404, "text/plain", "404 page not found"},
      {http::verb::head, "/images", "", 404, "text/plain", ""},
      {http::verb::options, "/info", "", 404, "text/plain", "404 page not found"},
      {http::verb::get, "/Images", "", 404, "text/plain", "404 page not found"},
      {http::verb::get, "//images", "", 404, "text/plain", "404 page not found"},
      {http::verb::get, "/image/1", "", 404, "text/plain", "404 page not found"},
  };
  for (const auto& c : cases) {
    // The cases share one set of assertions, so each failure is labelled with its method, target
    // and body.
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target + " " + c.body);
    const auto res = send(request(c.method, c.target, c.body));
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[http::field::content_type], c.contentType);
    EXPECT_EQ(res.body(), c.answer);
  }
  // An aborted request gets no request line; a 404 does.
  ASSERT_TRUE(waitLog("GET     /image/1\n"));
  // The three 500 cases went through the recovery layer, which writes this marker.
  EXPECT_NE(log().find(" Panic recovery -> "), std::string::npos);
  // Two POST /restore cases were sent, one answered 200 and one 500; equal first and last
  // positions mean only one request line was written, the 500 one having none.
  EXPECT_EQ(log().find("POST    /restore\n"), log().rfind("POST    /restore\n"));
  // Paths are matched case by case, so "/Images" is a 404, and a 404 still gets its request line.
  EXPECT_NE(log().find("GET     /Images\n"), std::string::npos);
}

// A trailing slash is redirected: GET gets 301 and keeps the query string, POST gets 307 so the
// method and body are kept on the retry.
TEST_F(Api, TrailingSlashRedirectsBeforeTheLayers) {
  const auto get = send(request(http::verb::get, "/images/?x=1"));
  EXPECT_EQ(get.result_int(), 301);
  EXPECT_EQ(get[http::field::location], "/images?x=1");
  const auto post = send(request(http::verb::post, "/compress/", "{}"));
  EXPECT_EQ(post.result_int(), 307);
  EXPECT_EQ(post[http::field::location], "/compress");
  // The redirect only goes to a route that exists for the method.
  EXPECT_EQ(send(request(http::verb::post, "/images/")).result_int(), 404);  // no POST /images to go to
  // A HEAD answer has no body: the connection stays usable.
  boost::asio::io_context io;
  web::tcp::socket socket(io);
  web_test::connect(socket, static_cast<std::uint16_t>(port_));
  auto head = request(http::verb::head, "/images");
  http::write(socket, head);
  auto info = request(http::verb::get, "/info");
  http::write(socket, info);
  boost::beast::flat_buffer buffer;
  // skip(true) tells the parser a HEAD answer has no body whatever its Content-Length says; if the
  // server sent body bytes anyway, the next read would parse them instead of the /info answer.
  http::response_parser<http::empty_body> headParser;
  headParser.skip(true);
  http::read(socket, buffer, headParser);
  EXPECT_EQ(headParser.get().result_int(), 404);
  // The same buffer is passed on, so bytes read past the first answer are kept for the second.
  Response next;
  http::read(socket, buffer, next);
  EXPECT_EQ(next.body(), "{\"ack\":true}\n");
  // A last request whose line is waited for, so the checks below see all earlier output.
  send(request(http::verb::get, "/info"));
  ASSERT_TRUE(waitLog("GET     /info\n"));
  // Redirected requests leave no request line: neither the redirected GET target with its query
  // nor the POST target shows up.
  EXPECT_EQ(log().find("/images?"), std::string::npos);
  EXPECT_EQ(log().find("/compress\n"), std::string::npos);
}

TEST_F(Api, RequestLogLine) {
  auto req = request(http::verb::get, "/info");
  req.set("X-Forwarded-For", " 10.1.2.3 , 10.0.0.1");
  send(req);
  ASSERT_TRUE(waitLog("/info\n"));
  // Date as yyyy/mm/dd - hh:mm:ss, then status 200, latency, client and method, separated by " |
  // ".
  const std::regex line(
      R"(\[IMGP\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \|\x1b\[97;42m 200 \x1b\[0m\| {0,12}\S+s \| 10\.1\.2\.3 \|\x1b\[97;44m  \x1b\[0m GET     /info\n)");
  EXPECT_TRUE(std::regex_search(log(), line)) << log();
}

// notes.txt is skipped as not an image. Ids follow path order: "b<" sorts before "ba" because '<'
// (0x3C) is below 'a' (0x61), so a.jpg is 1, b<&>.png is 2 and bad\xff.gif is 3.
TEST_F(Api, IncludeListsNewImagesInPathOrderWithEscapedPaths) {
  WriteFile(images_ / "b<&>.png", MakePNG());
  WriteFile(images_ / "a.jpg", MakeJPEG());
  WriteFile(images_ / "bad\xff.gif", task_testing::MakeGIF());
  WriteFile(images_ / "notes.txt", "x");
  tools_.Mode("pngquant-mod", "same");
  // With pngquant-mod leaving the PNG the same and advpng growing it, image 2 has no
  // compressedSize; the fake tools halve the JPEG and the GIF.
  tools_.Mode("advpng", "grow");  // the PNG comes out larger: not compressed
  const auto files = includeAndWait(R"([")" + images_.path() + R"("])");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]["path"], images_ / "a.jpg");
  EXPECT_EQ(files[0]["id"], "1");

  const auto res = get("/images");
  const std::string dir = images_.path();
  const std::string jpeg = std::to_string(MakeJPEG().size()), png = std::to_string(MakePNG().size());
  const std::string gif = std::to_string(task_testing::MakeGIF().size());
  EXPECT_EQ(res.body(), "{\"files\":[{\"compressedSize\":" + std::to_string(MakeJPEG().size() / 2) +
                            ",\"id\":\"1\",\"originalSize\":" + jpeg + ",\"path\":\"" + dir +
                            "/a.jpg\"},{\"id\":\"2\",\"originalSize\":" + png + ",\"path\":\"" + dir +
                            "/b\\u003c\\u0026\\u003e.png\"},{\"compressedSize\":" +
                            std::to_string(task_testing::MakeGIF().size() / 2) + ",\"id\":\"3\",\"originalSize\":" +
                            gif + ",\"path\":\"" + dir + "/bad\\ufffd.gif\"}]}\n");
  // Already registered: not listed again.
  EXPECT_EQ(post("/include", R"({"PATHS":[")" + dir + R"("]})").body(), "{\"files\":[]}\n");
}

// a.jpg is compressed, real.png stays larger than its original, so each image kind is asked for
// under both states.
TEST_F(Api, ImageRouteServesEachTypeUnderItsRules) {
  const std::string original = MakeJPEG();
  WriteFile(images_ / "a.jpg", original);
  WriteFile(images_ / "real.png", realPNG());
  tools_.Mode("advpng", "grow");
  tools_.Mode("pngquant-mod", "same");
  includeAndWait(R"([")" + images_.path() + R"("])");

  // Image 1 (a.jpg) compressed: "original" is the backup, "compressed" the file.
  auto res = get("/image/1/original");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), original);
  EXPECT_EQ(res[http::field::content_type], "image/jpeg");
  EXPECT_EQ(get("/image/1/compressed").body(), original.substr(0, original.size() / 2));
  // The identifier may be the image's path, percent-encoded in one segment.
  std::string encoded;
  // Only '/' is encoded, so the whole path is one segment: "/tmp/x/a.jpg" becomes
  // "%2Ftmp%2Fx%2Fa.jpg".
  for (char ch : images_ / "a.jpg") encoded += ch == '/' ? std::string("%2F") : std::string(1, ch);
  EXPECT_EQ(get("/image/" + encoded + "/original").body(), original);

  // Image 2 (real.png) stayed larger: not compressed.
  res = get("/image/2/compressed");
  EXPECT_EQ(res.result_int(), 404);
  EXPECT_EQ(res.body(), "");
  EXPECT_EQ(res[http::field::content_type], "");
  res = get("/image/2/thumbnail");
  EXPECT_EQ(res.result_int(), 200);
  // The thumbnail is checked only by the eight-byte PNG signature.
  EXPECT_EQ(res.body().substr(0, 8), "\x89PNG\r\n\x1a\n");

  // The fake JPEG cannot be decoded: its original is served instead, with a warning.
  res = get("/image/1/thumbnail");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), original);
  EXPECT_TRUE(waitLog("WARN")) << log();

  // The type name is case-sensitive, id 9 does not exist, and image 2 has no compressed form: each
  // is a 404 with an empty body.
  for (const char* target : {"/image/1/Original", "/image/9/original", "/image/2/compressed"}) {
    SCOPED_TRACE(target);
    res = get(target);
    EXPECT_EQ(res.result_int(), 404);
    EXPECT_EQ(res.body(), "");
  }
  // Each of these 404s is logged as its request line followed by an "Error #01:" line giving the
  // reason.
  EXPECT_TRUE(waitLog("/image/2/compressed\nError #01: image not compressed\n"));
  EXPECT_TRUE(waitLog("/image/1/Original\nError #01: unknown image type\n"));
  EXPECT_TRUE(waitLog("/image/9/original\nError #01: image not found\n"));
}

TEST_F(Api, FileAnswersHonourRangesAndConditions) {
  const std::string original = MakeJPEG();
  WriteFile(images_ / "a.jpg", original);
  // The compression fails, so the image stays uncompressed and "original" is served from the file
  // itself.
  tools_.Mode("cjpeg-mod", "exit3");  // stays uncompressed: "original" is the file itself
  includeAndWait(R"([")" + images_.path() + R"("])");

  auto req = request(http::verb::get, "/image/1/original");
  // bytes=0-9 asks for ten bytes: 206 with a Content-Range of "bytes 0-9/<size>".
  req.set(http::field::range, "bytes=0-9");
  auto res = send(req);
  EXPECT_EQ(res.result_int(), 206);
  EXPECT_EQ(res.body(), original.substr(0, 10));
  EXPECT_EQ(res[http::field::content_range], "bytes 0-9/" + std::to_string(original.size()));

  req.set(http::field::range, "bytes=5000-");
  res = send(req);
  EXPECT_EQ(res.result_int(), 416);
  EXPECT_EQ(res[http::field::content_range], "bytes */" + std::to_string(original.size()));

  // A fresh request drops the Range header, and the date of a plain GET makes the condition hold,
  // so 304.
  req = request(http::verb::get, "/image/1/original");
  const std::string lastModified(get("/image/1/original")[http::field::last_modified]);
  req.set(http::field::if_modified_since, lastModified);
  EXPECT_EQ(send(req).result_int(), 304);
}

// The tool sleeps one second; WaitRunning makes sure the request below is sent while it runs, so
// the answer has to wait for it.
TEST_F(Api, ImageRouteWaitsForARunningCompression) {
  WriteFile(images_ / "a.jpg", MakeJPEG());
  tools_.Sleep("cjpeg-mod", "1");
  post("/include", R"({"paths":[")" + images_.path() + R"("]})");
  ASSERT_TRUE(tools_.WaitRunning());
  // Asked while the tool runs, answered once it is done: by then the image
  // is compressed, so "compressed" is found.
  const auto res = get("/image/1/compressed");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body().size(), MakeJPEG().size() / 2);
}

// With the tools' default modes the PNG comes out smaller, which the first assertion needs.
TEST_F(Api, RestoreAndRemove) {
  const std::string original = MakePNG();
  WriteFile(images_ / "a.png", original);
  includeAndWait(R"([")" + images_.path() + R"("])");
  ASSERT_NE(ReadFile(images_ / "a.png"), original);

  // The key is spelled "IDS" and the restore still happens, so this route reads its key without
  // regard to case.
  EXPECT_EQ(post("/restore", R"({"IDS":["1"]})").body(), "{\"success\":true}\n");
  EXPECT_EQ(ReadFile(images_ / "a.png"), original);
  EXPECT_EQ(get("/images").body().find("compressedSize"), std::string::npos);

  // The image is named by its path rather than its id, under the key "Ids".
  EXPECT_EQ(post("/compress", R"({"Ids":[")" + (images_ / "a.png") + R"("]})").body(), "{\"ack\":true}\n");
  // The first COMPRESS_SUCCESS came from the include, so two mean the new compression is done.
  ASSERT_TRUE(server_.WaitForOutput(
      [](const std::string& out, const std::string&) {
        size_t n = 0;
        // Moving one past each match start counts every occurrence once.
        for (size_t at = 0; (at = out.find("event:COMPRESS_SUCCESS", at)) != std::string::npos; ++at) ++n;
        return n == 2;
      },
      std::chrono::seconds(20)));
  EXPECT_LT(ReadFile(images_ / "a.png").size(), original.size());

  // After removal the image is gone from both the list and the image route.
  EXPECT_EQ(post("/remove", R"({"ids":["1"]})").body(), "{\"success\":true}\n");
  EXPECT_EQ(get("/images").body(), "{\"files\":[]}\n");
  EXPECT_EQ(get("/image/1/original").result_int(), 404);
}

TEST_F(Api, ForeignHostsAndOriginsAreRefused) {
  struct Case {
    const char* header;
    const char* value;
    int status;
  } cases[] = {
      {"Host", "evil.example:8080", 403},
      {"Origin", "https://evil.example", 403},
      {"Origin", "http://127.0.0.1.evil.example", 403},
      {"Origin", "null", 403},
      {"Origin", "file://", 200},
      {"Origin", "http://localhost:3000", 200},
      {"Origin", "http://[::1]", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + ": " + c.value);
    auto req = request(http::verb::get, "/info");
    req.set(c.header, c.value);
    EXPECT_EQ(send(req).result_int(), c.status);
  }
}

TEST_F(Api, EventsReachAWebSocketClient) {
  boost::asio::io_context io;
  websocket::stream<web::tcp::socket> ws(io);
  web_test::connect(ws.next_layer(), static_cast<std::uint16_t>(port_));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(http::field::origin, "file://"); }));
  ws.handshake("127.0.0.1:" + std::to_string(port_), "/ws");
  // Events are not replayed to later clients, so the session must be in place before any image is
  // included.
  ASSERT_TRUE(waitLog("+++ "));

  WriteFile(images_ / "a.jpg", MakeJPEG());
  WriteFile(images_ / "b.png", MakePNG());
  tools_.Mode("pngquant-mod", "same");
  tools_.Mode("advpng", "grow");
  post("/include", R"({"paths":[")" + images_.path() + R"("]})");
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_TRUE(ws.got_text());
    got.push_back(boost::beast::buffers_to_string(buffer.data()));
  }
  // The two images' events may interleave, so they are compared sorted rather than in arrival
  // order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"compressedSize":)" + std::to_string(MakeJPEG().size() / 2) +
                         R"(,"event":"COMPRESS_SUCCESS","id":"1"})",
                     R"({"error":"COMPRESS_LARGER","event":"COMPRESS_FAILED","id":"2"})",
                     R"({"event":"COMPRESS_START","id":"1"})",
                     R"({"event":"COMPRESS_START","id":"2"})",
                 }));
  // A message from the client ends the session: "!!! <nil>" then "xxx" in the log.
  ws.write(boost::asio::buffer(std::string("bye")));
  EXPECT_TRUE(waitLog("!!! <nil>"));
  EXPECT_TRUE(waitLog("xxx "));
}

// expectAnswersWhile runs `slow` on a thread of its own and checks that
// every one of `quick` answers while `slow` is still waiting; then `release`
// ends the wait, so the test need not sit it out.
template <class Slow>
void expectAnswersWhile(Slow slow, const std::vector<std::pair<std::string, std::function<int()>>>& quick,
                        const std::function<void()>& release) {
  // The slow call runs on a thread of its own; its result is dropped and only whether it has
  // finished is checked.
  auto pending = std::async(std::launch::async, [slow] {
    try {
      slow();
    } catch (const std::exception&) {  // the release may cut the connection
    }
  });
  // After each quick answer the slow request must still be pending: wait_for with zero time only
  // looks, it does not wait.
  for (const auto& [name, ask] : quick) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ask(), 200);
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "answered only once the slow request was over";
  }
  // Releasing lets the slow request end at once instead of after its full wait.
  release();
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST_F(Api, ARestoreWaitingForACompressionHoldsNoOneElseUp) {
  WriteFile(images_ / "a.jpg", MakeJPEG());
  // The tool sleeps 30 s, so the restore of image 1 waits on a compression that outlasts the
  // checks.
  tools_.Sleep("cjpeg-mod", "30");
  post("/include", R"({"paths":[")" + (images_ / "a.jpg") + R"("]})");
  ASSERT_TRUE(tools_.WaitRunning());
  WriteFile(images_ / "more/b.gif", MakeGIF());
  // The quick calls run in this order: /include registers more/b.gif as id 2 before /compress and
  // /remove use it. The server is stopped to release the restore and must exit with 0.
  expectAnswersWhile([&] { return post("/restore", R"({"ids":["1"]})").result_int(); },
                     {
                         {"/images", [&] { return get("/images").result_int(); }},
                         {"/include", [&] {
                            const auto res = post("/include", R"({"paths":[")" + (images_ / "more") + R"("]})");
                            EXPECT_NE(res.body().find("b.gif"), std::string::npos);
                            return res.result_int();
                          }},
                         {"/compress", [&] { return post("/compress", R"({"ids":["2"]})").result_int(); }},
                         {"/remove", [&] { return post("/remove", R"({"ids":["2"]})").result_int(); }},
                         {"/info", [&] { return get("/info").result_int(); }},
                     },
                     [&] { EXPECT_EQ(server_.Stop(), 0); });
}

TEST_F(Api, AStalledDownloadHoldsOnlyItsOwnImage) {
  // Far more than the socket buffers hold, so the answer stalls.
  const std::string big(48 << 20, 'x');
  WriteFile(images_ / "big.png", big);
  WriteFile(images_ / "small.gif", MakeGIF());
  includeAndWait(R"([")" + images_.path() + R"("])");
  boost::asio::io_context io;
  web::tcp::socket stalled(io);
  web_test::connect(stalled, static_cast<std::uint16_t>(port_));
  auto req = request(http::verb::get, "/image/1/original");
  req.prepare_payload();
  // The request is written but its answer is never read, so the server's write stalls once the
  // socket buffers are full.
  http::write(stalled, req);  // and never read
  // Give the download time to fill the buffers and hold the image's lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The restore of image 1 waits on the stalled download, while image 2 and the list still answer;
  // closing the stalled socket ends it.
  expectAnswersWhile([&] { return post("/restore", R"({"ids":["1"]})").result_int(); },
                     {
                         {"other image", [&] {
                            const auto res = get("/image/2/original");
                            EXPECT_EQ(res.body(), MakeGIF());
                            return res.result_int();
                          }},
                         {"/images", [&] { return get("/images").result_int(); }},
                     },
                     [&] { stalled.close(); });
}

// statusField reads one numeric field ("Threads:", "VmHWM:") of a process's
// /proc status; -1 when it is not there.
long statusField(int pid, const std::string& field) {
  // A line reads like "VmHWM:\t  123456 kB": std::stol skips the whitespace after the field name
  // and stops at the space, giving 123456. A missing file or field gives -1.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

int threadsOf(int pid) { return static_cast<int>(statusField(pid, "Threads:")); }

// Each item is three bytes, `"",`. The loop adds one only while the body with it and the four
// closing bytes stays below web::kBodyLimit, so the finished body is always just under the limit.
TEST_F(Api, EightLargestBodiesAtOnceStayWithinTheMemoryBudget) {
  // The densest list body the server accepts: 16 MiB of empty paths.
  std::string body = R"({"paths":[)";
  const std::string item = R"("",)";
  body.reserve(web::kBodyLimit);
  while (body.size() + item.size() + 4 < web::kBodyLimit) body += item;
  body += R"(""]})";
  std::vector<std::thread> clients;
  // A 503 means the server refused the body for lack of room; any other status counts as a
  // failure.
  std::atomic<int> answered{0}, refused{0}, other{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      try {
        const auto res = post("/include", body);
        if (res.result_int() == 200) {
          ++answered;
        } else if (res.result_int() == 503) {
          ++refused;
        } else {
          ++other;
        }
      } catch (const std::exception&) {
        // Refused with 503 while the body was still on its way: the server
        // closed the connection, and the client's write failed first.
        ++refused;
      }
    });
  }
  // The server stays usable meanwhile.
  EXPECT_EQ(get("/info").body(), "{\"ack\":true}\n");
  // All eight ended as 200 or refusals, and at least one got through.
  for (auto& c : clients) c.join();
  EXPECT_GE(answered.load(), 1);
  EXPECT_EQ(answered + refused, 8);
  EXPECT_EQ(other.load(), 0);
  // VmHWM is the peak resident size in KiB, so the bound is 384 MiB for the whole run.
  const long peakKiB = statusField(server_.Pid(), "VmHWM:");
  EXPECT_GT(peakKiB, 0);
  EXPECT_LT(peakKiB, 384 * 1024) << "peak " << peakKiB << " KiB";
  EXPECT_EQ(get("/info").body(), "{\"ack\":true}\n");
}

TEST_F(Api, IdleConnectionsCostNoThreads) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The test process needs a descriptor for each of the 1000 sockets; the soft limit is raised to
  // 1100 when the hard limit allows it.
  if (limit.rlim_cur < 1100) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1100);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 1100) GTEST_SKIP() << "cannot open 1,000 connections here";
  boost::asio::io_context io;
  std::vector<std::unique_ptr<web::tcp::socket>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<web::tcp::socket>(io));
    web_test::connect(*idle.back(), static_cast<std::uint16_t>(port_));
    // The request line is sent without the blank line that ends the head, so these connections sit
    // mid-request.
    if (i % 2 == 0) {  // half of them started a request, as slow clients do
      boost::asio::write(*idle.back(), boost::asio::buffer(std::string("GET /info HTTP/1.1\r\n")));
    }
  }
  // A normal request is still answered with 1000 connections open.
  EXPECT_EQ(get("/info").body(), "{\"ack\":true}\n");
  // At most 64 threads: open connections, idle or half-read, are not each holding a thread.
  const int threads = threadsOf(server_.Pid());
  EXPECT_GT(threads, 0);
  EXPECT_LE(threads, 64);
}

// The same fixture, run once for each signal in the parameter.
class Stop : public Api, public testing::WithParamInterface<int> {};

TEST_P(Stop, PutsTheOriginalBackAndExitsZero) {
  const std::string original = MakePNG();
  WriteFile(images_ / "a.png", original);
  // In "hang" mode the tool writes a.png.half in the cache directory and then does not finish.
  tools_.Mode("pngquant-mod", "hang");
  post("/include", R"({"paths":[")" + (images_ / "a.png") + R"("]})");
  // The tool has half-written its copy of the image and hangs.
  const auto halfWritten = [&] {
    std::error_code ec;
    // The error_code overloads keep the scan from throwing while the directory is missing or
    // changing; each pass returns false until the file is seen, then polls every 10 ms up to 10 s.
    for (auto it = std::filesystem::recursive_directory_iterator(tools_.CacheDir(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == "a.png.half") return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!halfWritten() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(halfWritten()) << "the tool has not written yet";
  // The server gets the signal while the tool hangs; it must exit with 0 within 15 s and leave the
  // untouched original in place.
  ASSERT_EQ(::kill(server_.Pid(), GetParam()), 0);
  EXPECT_EQ(server_.Wait(std::chrono::seconds(15)), 0);
  EXPECT_EQ(ReadFile(images_ / "a.png"), original);
  const std::string name = GetParam() == SIGINT ? "SIGINT" : "SIGTERM";
  EXPECT_NE(log().find("NOTI 0"), std::string::npos);
  EXPECT_NE(log().find("Server stopped by " + name), std::string::npos) << log();
}

// The names make the instances read Signals/Stop.PutsTheOriginalBackAndExitsZero/SIGTERM and
// .../SIGINT.
INSTANTIATE_TEST_SUITE_P(Signals, Stop, testing::Values(SIGTERM, SIGINT),
                         [](const auto& p) { return p.param == SIGINT ? "SIGINT" : "SIGTERM"; });

}  // namespace
