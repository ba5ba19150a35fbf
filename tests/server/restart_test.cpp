// The built server across restarts and kills, on one cache directory: a file
// compressed in an earlier run is recognised (no tool runs) and restores to
// its true original; a compression cut short is settled before anything is
// served; a corrupt backup is never copied back.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <filesystem>
#include <thread>

#include "app/record/store.hpp"
#include "app/util/file_names.hpp"
#include "app/util/sha256.hpp"
#include "app/web/json.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "../app/task/fake_tools.hpp"
#include "../app/web/server_fixture.hpp"

namespace {

namespace http = web::http;
namespace websocket = boost::beast::websocket;
using task_testing::FakeTools;
using task_testing::MakeJPEG;
using task_testing::MakePNG;
using testing_support::ReadFile;
using testing_support::Subprocess;
using testing_support::TempDir;
using testing_support::WriteFile;

// Each test runs the built server as a child process. Every run uses one FakeTools cache directory
// that outlives restarts, so the state left by a killed run is exactly what the next start sees.
// images_ holds the image files the server is asked to include.
class Restart : public testing::Test {
 protected:
  // start runs the server on the shared cache directory, with `cwd` as its
  // working directory, and waits until it accepts connections.
  void start(const std::string& cwd = {}) {
    // A new free port is picked on each start, and send and get always use the latest one.
    port_ = testing_support::FreePort();
    server_ = std::make_unique<Subprocess>(
        std::vector<std::string>{testing_support::BuildDir() + "/imgpress", "-port", std::to_string(port_), "-binDir",
                                 tools_.BinDir(), "-cacheDir", tools_.CacheDir()},
        std::vector<std::string>{"vexa_debug", "IMGPRESS_LISTEN"}, cwd);
    if (web_test::WaitAccepting(static_cast<std::uint16_t>(port_))) return;
    // When the port never opens, the short wait lets the process exit so its stderr is complete
    // for the failure message.
    server_->Wait(std::chrono::seconds(1));
    FAIL() << "server did not start: " << server_->Stderr();
  }
  // SIGKILL gives the server no chance to clean up, leaving the cache and records as a crash
  // would.
  void kill() {
    ::kill(server_->Pid(), SIGKILL);
    EXPECT_EQ(server_->Wait(), 128 + SIGKILL);
  }

  http::response<http::string_body> send(http::verb method, const std::string& target, const std::string& body) {
    // 11 selects HTTP/1.1, which needs the Host header set next.
    web::Request req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.body() = body;
    return web_test::Fetch(static_cast<std::uint16_t>(port_), std::move(req));
  }
  std::string get(const std::string& target) { return send(http::verb::get, target, "").body(); }
  std::string post(const std::string& target, const std::string& body) {
    return send(http::verb::post, target, body).body();
  }
  // includeAndWait registers `path` and waits until each new image's
  // compression has ended; returns the new images.
  nlohmann::json includeAndWait(const std::string& path) {
    // The response's files array lists the images this include added, each with the id that the
    // log lines below are matched against.
    const auto files = nlohmann::json::parse(post("/include", R"({"paths":[")" + path + R"("]})"))["files"];
    for (const auto& f : files) {
      const std::string id = f["id"];
      EXPECT_TRUE(server_->WaitForOutput(
          [&](const std::string& out, const std::string&) {
            // The closing ']' keeps id 1 from matching a line for id 10 or 11.
            return out.find("event:COMPRESS_SUCCESS id:" + id + "]") != std::string::npos ||
                   out.find("event:COMPRESS_FAILED id:" + id + "]") != std::string::npos;
          },
          std::chrono::seconds(20)))
          << server_->Stdout();
    }
    return files;
  }
  nlohmann::json entry(const std::string& id) {
    const auto all = nlohmann::json::parse(get("/images"));
    for (const auto& f : all["files"]) {
      if (f["id"] == id) return f;
    }
    // An id that is not listed yields a null json, so any field comparison on it fails.
    return {};
  }

  FakeTools tools_;
  TempDir images_;
  int port_ = 0;
  std::unique_ptr<Subprocess> server_;
};

TEST_F(Restart, AfterAKillACompressedFileIsRecognisedAndAnEditedOneCompressedAnew) {
  // Appending text to a JPEG makes b's content differ from what the first run compressed.
  const std::string a = MakePNG(), b = MakeJPEG(), edited = MakeJPEG() + "edited";
  WriteFile(images_ / "a.png", a);
  WriteFile(images_ / "b.jpg", b);
  start();
  includeAndWait(images_.path());
  kill();
  const std::string compressedA = ReadFile(images_ / "a.png");
  // The first run must really have shrunk a.png for the checks after the restart to mean anything.
  ASSERT_LT(compressedA.size(), a.size());
  WriteFile(images_ / "b.jpg", edited);
  // Tool calls are counted here so that only the second run's calls are compared later.
  const std::size_t callsBefore = tools_.Calls().size();

  start();
  boost::asio::io_context io;
  websocket::stream<web::tcp::socket> ws(io);
  web_test::connect(ws.next_layer(), static_cast<std::uint16_t>(port_));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(http::field::origin, "file://"); }));
  ws.handshake("127.0.0.1:" + std::to_string(port_), "/ws");
  // The include is posted only after '+++ ' appears on stdout, with the websocket already open,
  // and its four events are then read on this connection.
  ASSERT_TRUE(server_->WaitForStdout("+++ "));
  const auto files = nlohmann::json::parse(post("/include", R"({"paths":[")" + images_.path() + R"("]})"))["files"];
  ASSERT_EQ(files.size(), 2u);
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    got.push_back(boost::beast::buffers_to_string(buffer.data()));
  }
  // Sorted because the two images' events may arrive in any order; sorting places both
  // COMPRESS_SUCCESS messages before the COMPRESS_START ones.
  std::sort(got.begin(), got.end());
  // a.png's compressedSize equals the size already on disk from the first run; b's is
  // edited.size() / 2, the size the fake tool leaves.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"compressedSize":)" + std::to_string(compressedA.size()) +
                         R"(,"event":"COMPRESS_SUCCESS","id":"1"})",
                     R"({"compressedSize":)" + std::to_string(edited.size() / 2) +
                         R"(,"event":"COMPRESS_SUCCESS","id":"2"})",
                     R"({"event":"COMPRESS_START","id":"1"})",
                     R"({"event":"COMPRESS_START","id":"2"})",
                 }));
  // Only the edited JPEG went through a tool.
  EXPECT_EQ(tools_.Calls().size(), callsBefore + 1) << tools_.CallLog();
  // The recorded original size of a.png survives the restart even though the file on disk now
  // holds compressed bytes.
  EXPECT_EQ(entry("1")["originalSize"], a.size());
  EXPECT_EQ(entry("1")["compressedSize"], compressedA.size());
  EXPECT_EQ(entry("2")["originalSize"], edited.size());
  EXPECT_EQ(get("/image/1/original"), a);
  EXPECT_EQ(get("/image/2/original"), edited);

  // Restoring both ids writes back a's first-run original and b's edited content.
  EXPECT_EQ(post("/restore", R"({"ids":["1","2"]})"), "{\"success\":true}\n");
  EXPECT_EQ(ReadFile(images_ / "a.png"), a);
  EXPECT_EQ(ReadFile(images_ / "b.jpg"), edited) << "never an older original";
}

TEST_F(Restart, RemoveAndIncludeAgainUnderOtherSpellingsRunsNoTool) {
  const std::string original = MakePNG();
  // Directory x lets the spelling x/../b.png resolve to b.png.
  std::filesystem::create_directory(images_ / "x");
  WriteFile(images_ / "b.png", original);
  // The server's working directory is the images directory, so './b.png' names the same file.
  start(images_.path());
  // The doubled slash makes even the first include use a path that is not in canonical form.
  const auto first = includeAndWait(images_.path() + "//b.png");
  ASSERT_EQ(first.size(), 1u);
  const std::size_t calls = tools_.Calls().size();
  const std::string compressed = ReadFile(images_ / "b.png");
  ASSERT_LT(compressed.size(), original.size());
  post("/remove", R"({"ids":["1"]})");

  std::vector<std::string> ids;
  // These are three spellings of one file, and each include must find what the first compression
  // recorded: the original size, the compressed size and the original bytes.
  for (const std::string& spelling : {images_.path() + "//b.png", std::string("./b.png"), images_ / "x/../b.png"}) {
    SCOPED_TRACE(spelling);
    const auto files = includeAndWait(spelling);
    ASSERT_EQ(files.size(), 1u);
    const std::string id = files[0]["id"];
    EXPECT_NE(server_->Stdout().find("event:COMPRESS_SUCCESS id:" + id + "]"), std::string::npos);
    EXPECT_EQ(entry(id)["originalSize"], original.size());
    EXPECT_EQ(entry(id)["compressedSize"], compressed.size());
    EXPECT_EQ(get("/image/" + id + "/original"), original);
    ids.push_back(id);
  }
  // No spelling caused a tool run, although the file on disk already held compressed bytes.
  EXPECT_EQ(tools_.Calls().size(), calls) << tools_.CallLog();
  // Restoring the id from the './b.png' include still brings back the original bytes.
  post("/restore", R"({"ids":[")" + ids[1] + R"("]})");
  EXPECT_EQ(ReadFile(images_ / "b.png"), original);
}

TEST_F(Restart, AKillWhileAToolHangsLeavesTheOriginal) {
  const std::string original = MakeJPEG();
  WriteFile(images_ / "a.jpg", original);
  // In halfhang mode the test waits for cjpeg-mod.halfdone to appear in the bin directory as the
  // sign that the tool is under way.
  tools_.Mode("cjpeg-mod", "halfhang");
  start();
  post("/include", R"({"paths":[")" + images_.path() + R"("]})");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 10 ms for at most 10 s.
  while (!std::filesystem::exists(tools_.BinDir() + "/cjpeg-mod.halfdone") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(tools_.BinDir() + "/cjpeg-mod.halfdone"));
  kill();
  // The killed run's working copy stays behind; a link there must be
  // removed, not followed.
  const std::string work = tools_.CacheDir() + "/work";
  ASSERT_FALSE(std::filesystem::is_empty(work));
  TempDir outside;
  WriteFile(outside / "keep.jpg", original);
  // A directory link to an outside folder is planted among the leftovers; keep.jpg there must
  // survive the cleanup.
  std::filesystem::create_directory_symlink(outside.path(), work + "/link");
  // Switched to shrink so that the include after the restart can compress.
  tools_.Mode("cjpeg-mod", "shrink");
  start();
  // The hung run never wrote over the file, so it still holds the original bytes.
  EXPECT_EQ(ReadFile(images_ / "a.jpg"), original);
  EXPECT_TRUE(server_->WaitForStdout("holds its original; closed")) << server_->Stdout();
  EXPECT_TRUE(server_->WaitForStdout("Removed 2 working copies left by an earlier run")) << server_->Stdout();
  EXPECT_TRUE(std::filesystem::is_empty(work));
  EXPECT_EQ(ReadFile(outside / "keep.jpg"), original);
  includeAndWait(images_.path());
  // Shrink mode leaves half the original size.
  EXPECT_EQ(ReadFile(images_ / "a.jpg").size(), original.size() / 2);
}

// A crash inside the window where the result is written over the file:
// made by hand, as the record and the disk would be left.
TEST_F(Restart, ACompressionCutShortInPlaceIsSettledBeforeAnythingIsServed) {
  // result is the first 100 bytes taken as compressed output; half is those bytes followed by the
  // next 50 of the original, as a partly finished overwrite leaves the file.
  const std::string original = MakePNG(), result = original.substr(0, 100);
  const std::string half = result + original.substr(100, 50);
  // Both cases share the cache directory; each iteration uses its own image and ends by killing
  // the server.
  for (const bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "corrupt backup" : "good backup");
    const std::string file = images_ / (corrupt ? "c.png" : "g.png");
    WriteFile(file, half);
    const std::string backupDir = tools_.CacheDir() + "/backup";
    std::filesystem::create_directories(backupDir);
    std::string kept = original;
    // Flipping one bit of byte 30 makes the backup's hash differ from OriginalHash.
    if (corrupt) kept[30] ^= 1;
    WriteFile(backupDir + "/" + util::CacheFileName(file), kept);
    {
      // The store lives in this inner scope, so it is closed before the server opens the same
      // cache directory.
      auto store = record::Store::Open(tools_.CacheDir());
      ASSERT_TRUE(store.Ok()) << store.Err().Message();
      record::Entry e;
      e.Path = util::CanonicalPath(file).Value();
      e.OriginalHash = util::Sha256Bytes(original);
      e.OriginalSize = static_cast<std::int64_t>(original.size());
      e.BackupName = util::CacheFileName(file);
      // Calling BeginCompressing and then NoteResult with the result's hash and size 100 leaves
      // the record showing a result noted but not yet settled.
      ASSERT_TRUE(store.Value()->BeginCompressing(e).Ok());
      ASSERT_TRUE(store.Value()->NoteResult(e.Path, util::Sha256Bytes(result), 100).Ok());
    }
    start();
    // The port is open: recovery is over.
    EXPECT_EQ(ReadFile(file), corrupt ? half : original);
    if (!corrupt) {
      EXPECT_TRUE(server_->WaitForStdout("was partly written; its original is back")) << server_->Stdout();
    }
    if (corrupt) {
      EXPECT_TRUE(server_->WaitForStdout("its backup does not match the recorded original")) << server_->Stdout();
      // Including it fails without a tool and leaves the file as it is.
      const auto files = includeAndWait(file);
      ASSERT_EQ(files.size(), 1u);
      EXPECT_NE(server_->Stdout().find("event:COMPRESS_FAILED id:" + std::string(files[0]["id"]) + "]"),
                std::string::npos);
      // No tool has run in either iteration: the good case never includes its file, and the
      // corrupt case fails before any tool starts.
      EXPECT_TRUE(tools_.Calls().empty()) << tools_.CallLog();
      EXPECT_EQ(ReadFile(file), half);
    }
    // The kill lets the next iteration start a fresh server on the same cache.
    kill();
  }
}

}  // namespace
