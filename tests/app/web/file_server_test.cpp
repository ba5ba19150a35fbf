/*
 * Exercises web::ServeFile through a live test server that maps each request path onto a temporary
 * directory, and the helpers DetectContentType and ParseRangeHeader. FileServerTest writes a
 * 1000-byte patterned file named data with a fixed modification time; each test then sends
 * requests with chosen headers and compares status, headers and body. The cases cover content type
 * by extension or by first bytes, single and multipart ranges, conditional headers and their
 * precedence, connections reused after bodiless answers, error pages, and large streamed files.
 */
#include "app/web/file_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "server_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;
namespace http = web::http;

// Tue, 13 Feb 2018 09:00:01 GMT, and half a second more on disk.
constexpr std::time_t kModified = 1518512401;
// Conditional tests compare against this text at whole-second precision, so the extra half second
// stored on disk must not make the file count as newer.
const char* const kModifiedText = "Tue, 13 Feb 2018 09:00:01 GMT";

// Each sample starts with an image signature followed by filler; the tests expect them sniffed as
// image/png, image/jpeg and image/gif in that order.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(40, '\0');
const std::string kJPEG = std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11) + std::string(40, '\x01');
const std::string kGIF = "GIF89a" + std::string("\x01\0\x01\0\x80\0\0", 7);

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // (i*31)&0xFF repeats every 256 bytes and i/251 shifts that cycle, so a body taken from a wrong
  // offset shows as a mismatch; for example i=251 gives (7781+1)&0xFF = 102, not 251*31&0xFF =
  // 101.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
  return s;
}

void setModified(const std::string& path) {
  // utimensat takes access time then modification time; only the modification time carries the
  // half second, and flag 0 follows symlinks.
  const timespec times[2] = {{kModified, 0}, {kModified, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Files under a temporary directory, served as "/<name>".
class FileServerTest : public testing::Test {
 protected:
  FileServerTest()
      : data_(pattern(1000)), server_([this](web::Request& req, web::Conn& conn) {
          const std::string target(req.target());
          web::ServeFile(req, conn, dir_.path() + target.substr(0, target.find('?')));
        }) {
    WriteFile(dir_ / "data", data_);
    setModified(dir_ / "data");
  }

  http::response<http::string_body> get(const std::string& target,
                                        const std::vector<std::pair<http::field, std::string>>& headers = {}) {
    // Each call builds a fresh GET, overrides it with any extra headers and fetches it over the
    // server's port.
    auto req = web_test::Get(server_.Port(), target);
    for (const auto& [f, v] : headers) req.set(f, v);
    return web_test::Fetch(server_.Port(), req);
  }

  // Declared before server_, so the directory and data exist before the server starts and, with
  // members destroyed in reverse order, outlive it.
  TempDir dir_;
  std::string data_;
  web_test::TestServer server_;
};

TEST_F(FileServerTest, WholeFile) {
  const auto res = get("/data");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), data_);
  EXPECT_EQ(res[http::field::content_length], "1000");
  EXPECT_EQ(res[http::field::accept_ranges], "bytes");
  EXPECT_EQ(res[http::field::last_modified], kModifiedText);
  // The patterned content starts with a zero byte and the name has no extension, so it is expected
  // as application/octet-stream.
  EXPECT_EQ(res[http::field::content_type], "application/octet-stream");
  EXPECT_FALSE(res[http::field::date].empty());
  EXPECT_TRUE(res.keep_alive());
}

TEST_F(FileServerTest, ContentTypeFromExtensionElseSniffed) {
  const struct {
    const char* name;
    std::string content;
    const char* want;
  } cases[] = {
      {"backup-png", kPNG, "image/png"},
      {"backup-jpeg", kJPEG, "image/jpeg"},
      {"backup-gif", kGIF, "image/gif"},
      {"GIF87a", "GIF87a" + std::string(6, '\0'), "image/gif"},
      {"jpeg-named.png", kJPEG, "image/png"},
      {"photo.JPG", kPNG, "image/jpeg"},
      {"anim.gif", "x", "image/gif"},
      {"text", "hello\nworld\n", "text/plain; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"binary", std::string("ab\0cd", 5), "application/octet-stream"},
      {"page.html", "<html><script>alert(1)</script></html>", "text/plain; charset=utf-8"},
      {"doc.unknownext", "%PDF-1.4\n", "application/pdf"},
      {"image.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", "text/plain; charset=utf-8"},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(8, '\0'), "image/webp"},
      // Only the first 512 bytes count.
      {"late-binary", std::string(512, 'a') + std::string(1, '\0'), "text/plain; charset=utf-8"},
  };
  // A known extension wins over the content ("jpeg-named.png" holding JPEG bytes is image/png,
  // ".JPG" matches regardless of case), otherwise the first bytes decide; HTML and SVG are
  // expected as plain text, not under their own types.
  for (const auto& c : cases) {
    WriteFile(dir_ / c.name, c.content);
    const auto res = get(std::string("/") + c.name);
    EXPECT_EQ(res.result_int(), 200u) << c.name;
    EXPECT_EQ(res[http::field::content_type], c.want) << c.name;
    EXPECT_EQ(res.body(), c.content) << c.name;
  }
}

TEST_F(FileServerTest, Ranges) {
  const struct {
    const char* range;
    unsigned status;
    const char* contentRange;
    std::string body;
  } cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/1000", data_.substr(0, 10)},
      {"bytes=990-", 206, "bytes 990-999/1000", data_.substr(990)},
      {"bytes=-5", 206, "bytes 995-999/1000", data_.substr(995)},
      {"bytes=-5000", 206, "bytes 0-999/1000", data_},
      {"bytes=995-2000", 206, "bytes 995-999/1000", data_.substr(995)},
      {"bytes=1000-1010, 0-9", 206, "bytes 0-9/1000", data_.substr(0, 10)},
      {"bytes=1000-", 416, "bytes */1000", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */1000", "invalid range: failed to overlap\n"},
      {"bytes=5-1", 416, "bytes */1000", "invalid range\n"},
      {"bytes=x-y", 416, "bytes */1000", "invalid range\n"},
      {"bytes=0", 416, "bytes */1000", "invalid range\n"},
      {"bytes=", 416, "bytes */1000", "invalid range\n"},
      // Another unit is ignored; ranges adding up past the size get the whole file.
      {"items=0-9", 200, "", data_},
      {"bytes=0-599,500-999", 200, "", data_},
  };
  for (const auto& c : cases) {
    const auto res = get("/data", {{http::field::range, c.range}});
    EXPECT_EQ(res.result_int(), c.status) << c.range;
    EXPECT_EQ(res[http::field::content_range], c.contentRange) << c.range;
    EXPECT_EQ(res.body(), c.body) << c.range;
    if (c.status == 416) {
      EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8") << c.range;
    }
  }
}

TEST_F(FileServerTest, EmptyFileIgnoresRanges) {
  WriteFile(dir_ / "empty", "");
  // On an empty file a Range is answered 200 with an empty body, not 416.
  const auto res = get("/empty", {{http::field::range, "bytes=0-9"}});
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "");
}

TEST_F(FileServerTest, SeveralRangesAreMultipart) {
  // Two ranges give a multipart body; the boundary is read back from Content-Type and expected to
  // be 60 characters, each part carries its own Content-Range and the response as a whole has
  // none.
  const auto res = get("/data", {{http::field::range, "bytes=0-9,20-29"}});
  ASSERT_EQ(res.result_int(), 206u);
  const std::string type(res[http::field::content_type]);
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  const std::string b = type.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(res.body(), "--" + b + "\r\nContent-Range: bytes 0-9/1000\r\nContent-Type: application/octet-stream\r\n\r\n" +
                            data_.substr(0, 10) + "\r\n--" + b +
                            "\r\nContent-Range: bytes 20-29/1000\r\nContent-Type: application/octet-stream\r\n\r\n" +
                            data_.substr(20, 10) + "\r\n--" + b + "--\r\n");
  EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
  EXPECT_TRUE(res[http::field::content_range].empty());
}

TEST_F(FileServerTest, ConditionalRequests) {
  const struct {
    const char* name;
    std::vector<std::pair<http::field, std::string>> headers;
    unsigned status;
  } cases[] = {
      {"If-Modified-Since the same second", {{http::field::if_modified_since, kModifiedText}}, 304},
      {"If-Modified-Since later", {{http::field::if_modified_since, "Tue, 13 Feb 2018 09:00:02 GMT"}}, 304},
      {"If-Modified-Since earlier", {{http::field::if_modified_since, "Tue, 13 Feb 2018 09:00:00 GMT"}}, 200},
      {"If-Modified-Since, RFC 850 form", {{http::field::if_modified_since, "Tuesday, 13-Feb-18 09:00:01 GMT"}}, 304},
      {"If-Modified-Since, asctime form", {{http::field::if_modified_since, "Tue Feb 13 09:00:01 2018"}}, 304},
      {"If-Modified-Since unreadable", {{http::field::if_modified_since, "yesterday"}}, 200},
      {"If-Modified-Since, impossible date", {{http::field::if_modified_since, "Fri, 30 Feb 2018 09:00:01 GMT"}}, 200},
      {"If-Unmodified-Since in the past", {{http::field::if_unmodified_since, "Mon, 12 Feb 2018 09:00:01 GMT"}}, 412},
      {"If-Unmodified-Since the same second", {{http::field::if_unmodified_since, kModifiedText}}, 200},
      {"If-None-Match *", {{http::field::if_none_match, "*"}}, 304},
      {"If-None-Match a tag", {{http::field::if_none_match, "\"abc\", W/\"def\""}}, 200},
      {"If-None-Match wins over If-Modified-Since",
       {{http::field::if_none_match, "\"abc\""}, {http::field::if_modified_since, kModifiedText}},
       200},
      {"If-Match *", {{http::field::if_match, "*"}}, 200},
      {"If-Match a tag", {{http::field::if_match, "\"abc\""}}, 412},
      {"If-Match wins over If-Unmodified-Since",
       {{http::field::if_match, "*"}, {http::field::if_unmodified_since, "Mon, 12 Feb 2018 09:00:01 GMT"}},
       200},
      {"412 comes before 304",
       {{http::field::if_match, "\"abc\""}, {http::field::if_none_match, "*"}},
       412},
  };
  // The expected precedence: If-Match, or If-Unmodified-Since only when If-Match is absent,
  // decides 412 first; then If-None-Match, or If-Modified-Since only when it is absent, decides
  // 304. Dates are accepted in three formats and compared to the second; an unreadable or
  // impossible date is ignored.
  for (const auto& c : cases) {
    const auto res = get("/data", c.headers);
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    // Answers other than 200 are expected to have no body and no Content-Type but still carry
    // Last-Modified.
    if (c.status != 200) {
      EXPECT_EQ(res.body(), "") << c.name;
      EXPECT_EQ(res[http::field::last_modified], kModifiedText) << c.name;
      EXPECT_TRUE(res[http::field::content_type].empty()) << c.name;
    } else {
      EXPECT_EQ(res.body(), data_) << c.name;
    }
  }
}

TEST_F(FileServerTest, IfRange) {
  const struct {
    const char* ifRange;
    unsigned status;
  } cases[] = {
      {kModifiedText, 206},
      {"Tue, 13 Feb 2018 09:00:00 GMT", 200},
      {"Tue, 13 Feb 2018 09:00:02 GMT", 200},
      {"\"some-tag\"", 200},
      {"garbage", 200},
  };
  // The range is honoured only when If-Range matches the Last-Modified second exactly; an earlier
  // or later date, an entity tag or garbage gets the whole file with 200.
  for (const auto& c : cases) {
    const auto res = get("/data", {{http::field::range, "bytes=0-9"}, {http::field::if_range, c.ifRange}});
    EXPECT_EQ(res.result_int(), c.status) << c.ifRange;
    EXPECT_EQ(res.body(), c.status == 206 ? data_.substr(0, 10) : data_) << c.ifRange;
  }
}

TEST_F(FileServerTest, AnswersWithoutBodyKeepTheConnectionUsable) {
  boost::asio::io_context io;
  web::tcp::socket socket(io);
  web_test::connect(socket, server_.Port());
  web::beast::flat_buffer buffer;
  // Four requests share one socket and one read buffer, so each answer (412, 304, 416, 206) must
  // be framed exactly or the next http::read fails or sees leftover bytes.
  for (const auto& [field, value] :
       std::vector<std::pair<http::field, std::string>>{{http::field::if_unmodified_since, "Mon, 12 Feb 2018 09:00:01 GMT"},
                                                        {http::field::if_modified_since, kModifiedText},
                                                        {http::field::range, "bytes=2000-"},
                                                        {http::field::range, "bytes=0-1"}}) {
    auto req = web_test::Get(server_.Port(), "/data");
    req.set(field, value);
    http::write(socket, req);
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    EXPECT_NE(res.result_int(), 200u) << value;
  }
}

TEST_F(FileServerTest, FailuresArePlainText) {
  WriteFile(dir_ / "sub/file", "x");
  // Opening a FIFO for reading blocks until a writer appears, so this case also guards against a
  // request that never finishes.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir_ / "sub/file").c_str(), (dir_ / "link").c_str()), 0);
  const struct {
    const char* target;
    unsigned status;
    const char* body;
  } cases[] = {
      {"/missing", 404, "404 page not found\n"},
      {"/data/below-a-file", 404, "404 page not found\n"},
      {"/sub", 404, "404 page not found\n"},
      {"/fifo", 404, "404 page not found\n"},
      {"/link", 404, "404 page not found\n"},
      {"/sub/../data", 400, "invalid URL path\n"},
  };
  // A path below a regular file, a directory, a FIFO and a symlink are all expected as 404 like a
  // missing file, while a path with ".." is 400.
  for (const auto& c : cases) {
    const auto res = get(c.target);
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    EXPECT_EQ(res.body(), c.body) << c.target;
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8") << c.target;
  }
}

// dropFileCapabilities takes away, from the calling thread only, the
// capabilities that let root read any file. False if that is not possible.
bool dropFileCapabilities() {
  // Version 3 capget fills two data structs covering 64 capabilities; both bits are below 32, so
  // only data[0] changes, and capset applies to the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(FileServer, UnreadableFileIsForbidden) {
  TempDir dir;
  WriteFile(dir / "secret", "x");
  // Mode 0 removes every permission bit, so only a process able to bypass file permissions can
  // still open it.
  ASSERT_EQ(::chmod((dir / "secret").c_str(), 0), 0);
  std::atomic<bool> readable{false};
  // The connection's own thread gives up root's power to read anything, so
  // the test works as root too; it ends with the connection.
  web_test::TestServer server([&](web::Request& req, web::Conn& conn) {
    // The result is not checked here; the open below shows whether the drop took effect.
    dropFileCapabilities();
    const int fd = ::open((dir / "secret").c_str(), O_RDONLY);
    if (fd >= 0) {
      readable = true;
      ::close(fd);
    }
    web::ServeFile(req, conn, dir / "secret");
  });
  const auto res = web_test::Fetch(server.Port(), web_test::Get(server.Port(), "/secret"));
  // If the handler could still open the file, 403 cannot be expected, so the test is skipped
  // instead of failed.
  if (readable) GTEST_SKIP() << "cannot make a file unreadable here";
  EXPECT_EQ(res.result_int(), 403u);
  EXPECT_EQ(res.body(), "403 Forbidden\n");
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
}

TEST_F(FileServerTest, LargeFileIsStreamedWhole) {
  // (5<<20)+12345 = 5,255,225 bytes; the bodies are compared with == inside EXPECT_TRUE so a
  // mismatch does not print megabytes.
  const std::string big = pattern((5 << 20) + 12345);
  WriteFile(dir_ / "big", big);
  const auto res = get("/big");
  ASSERT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res[http::field::content_length], std::to_string(big.size()));
  EXPECT_TRUE(res.body() == big) << "body differs";

  const auto part = get("/big", {{http::field::range, "bytes=65530-200000"}});
  ASSERT_EQ(part.result_int(), 206u);
  // Byte ranges are inclusive, so 65530-200000 is 200000-65530+1 = 134,471 bytes from offset
  // 65530.
  EXPECT_TRUE(part.body() == big.substr(65530, 200000 - 65530 + 1)) << "range differs";
}

TEST(DetectContentType, FirstBytesDecide) {
  const struct {
    std::string data;
    const char* want;
  } cases[] = {
      {kPNG, "image/png"},
      {kJPEG, "image/jpeg"},
      {kGIF, "image/gif"},
      {"BM\x36\0", "image/bmp"},
      {std::string("\0\0\1\0", 4), "image/x-icon"},
      {"PK\x03\x04rest", "application/zip"},
      {"\xef\xbb\xbfhi", "text/plain; charset=utf-8"},
      {"\xfe\xff\0h", "text/plain; charset=utf-16be"},
      {"plain text\twith tabs\r\n", "text/plain; charset=utf-8"},
      {"esc\x1b[0m is fine", "text/plain; charset=utf-8"},
      {std::string("\x01", 1), "application/octet-stream"},
  };
  // Signatures decide binary kinds, a byte order mark picks the charset, tabs, CR, LF and ESC
  // still count as text, and a lone 0x01 byte makes the data binary.
  for (const auto& c : cases) EXPECT_EQ(web::DetectContentType(c.data), c.want) << c.data;
}

TEST(ParseRangeHeader, RangesStayInsideTheFile) {
  using web::RangeOutcome;
  using ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
  const struct {
    const char* header;
    std::int64_t size;
    RangeOutcome want;
    ranges got;
  } cases[] = {
      {"bytes=0-9", 100, RangeOutcome::kRanges, {{0, 10}}},
      {"bytes=-5", 100, RangeOutcome::kRanges, {{95, 5}}},
      {"bytes=-500", 100, RangeOutcome::kRanges, {{0, 100}}},
      {"bytes=90-", 100, RangeOutcome::kRanges, {{90, 10}}},
      {"bytes=100-", 100, RangeOutcome::kNoOverlap, {}},
      // An empty file has no last bytes: found by fuzzing, it once gave the
      // range (0, 0) and "Content-Range: bytes 0--1/0".
      {"bytes=-5", 0, RangeOutcome::kNoOverlap, {}},
      {"bytes=0-0, -5, 10-", 0, RangeOutcome::kNoOverlap, {}},
      {"bytes=5-1", 100, RangeOutcome::kInvalid, {}},
      {"items=0-1", 100, RangeOutcome::kWhole, {}},
  };
  for (const auto& c : cases) {
    ranges got;
    // got holds (start, length) pairs, not (start, end): "bytes=0-9" of 100 gives (0, 10) and "-5"
    // gives (95, 5); it stays empty for other outcomes, any range on an empty file gives
    // kNoOverlap, and another unit gives kWhole.
    EXPECT_EQ(web::ParseRangeHeader(c.header, c.size, got), c.want) << c.header << " of " << c.size;
    EXPECT_EQ(got, c.got) << c.header << " of " << c.size;
  }
}

}  // namespace
