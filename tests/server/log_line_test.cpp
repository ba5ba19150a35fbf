/*
 * Checks the server's log line layout and numbering. LineFormatter is fed single spdlog messages
 * stamped at a fixed time, and its output is compared byte for byte: a per-level escape prefix, a
 * padded location column, a hex record number drawn from a shared counter, and a right-aligned
 * module. A second test routes a real module logger through WriterSink into two pipes, showing
 * that each destination gets identical text and that filtered records take no number. Tests that
 * install a destination remove it again afterwards.
 */
#include "server/log_line.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "app/util/log.hpp"
#include "app/util/panic.hpp"
#include "server/logging.hpp"
#include "support/temp_dir.hpp"

namespace {

// at0905 is 09:05:03.070 today, local time.
spdlog::log_clock::time_point at0905() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = 9, tm.tm_min = 5, tm.tm_sec = 3;
  // 70999 µs is added so that the expected '.070' shows milliseconds are cut, not rounded up to
  // .071.
  return spdlog::log_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(70999);
}

std::string formatOne(std::atomic<std::uint64_t>& counter, const char* file, int line, const char* module,
                      spdlog::level::level_enum lvl, std::string_view text) {
  // A fresh formatter is built on each call, so numbering carries over between calls only through
  // the caller's counter.
  server::LineFormatter f(&counter);
  spdlog::details::log_msg msg(spdlog::source_loc{file, line, nullptr}, module, lvl, text);
  // Fixing the time keeps every expected line independent of when the test runs.
  msg.time = at0905();
  spdlog::memory_buf_t buf;
  f.format(msg, buf);
  return std::string(buf.data(), buf.size());
}

TEST(LogLine, Layout) {
  // Each expected line is: the level's escape prefix (none for INFO), the time, and the last path
  // part with its line number. Short locations are padded to one column: 9-character 'server:40'
  // gets 12 spaces, 18-character 'task_manager.cpp:7' gets 3. Then come the level, the number, a
  // reset, and the module right-aligned to ten characters.
  const struct {
    const char* file;
    int line;
    const char* module;
    spdlog::level::level_enum level;
    const char* message;
    const char* want;
  } cases[] = {
      {"src/server/server", 40, "main", util::level::kNotice, "Server Starting...",
       "\x1b[32m09:05:03.070 server:40            | NOTI 001\x1b[0m |       main \u25b6 Server Starting...\n"},
      {"a/task_manager.cpp", 7, "TaskImage", util::level::kInfo, "compress ... /x.png",
       "09:05:03.070 task_manager.cpp:7   | INFO 001\x1b[0m |  TaskImage \u25b6 compress ... /x.png\n"},
      {"ws.cpp", 12, "WSAPI", util::level::kError, "!!! <nil>",
       "\x1b[31m09:05:03.070 ws.cpp:12            | ERRO 001\x1b[0m |      WSAPI \u25b6 !!! <nil>\n"},
      {"routes.cpp", 1, "web", util::level::kWarning, "a b",
       "\x1b[33m09:05:03.070 routes.cpp:1         | WARN 001\x1b[0m |        web \u25b6 a b\n"},
      {"x.cpp", 2, "m", util::level::kCritical, "c", "\x1b[35m09:05:03.070 x.cpp:2              | CRIT 001\x1b[0m |          m \u25b6 c\n"},
      {"x.cpp", 2, "m", util::level::kDebug, "d", "\x1b[36m09:05:03.070 x.cpp:2              | DEBU 001\x1b[0m |          m \u25b6 d\n"},
      // A long location and a long module are written whole.
      {"a_really_long_source_name.cpp", 1234, "AVeryLongModule", util::level::kInfo, "m",
       "09:05:03.070 a_really_long_source_name.cpp:1234 | INFO 001\x1b[0m | AVeryLongModule \u25b6 m\n"},
      // A message ending in a newline gets no second one; inner newlines stay.
      {"x.cpp", 3, "img", util::level::kInfo, "two\nlines\n",
       "09:05:03.070 x.cpp:3              | INFO 001\x1b[0m |        img \u25b6 two\nlines\n"},
  };
  for (const auto& c : cases) {
    // A zeroed counter per case makes every expected number 001, so a record is numbered counter
    // plus one.
    std::atomic<std::uint64_t> counter{0};
    EXPECT_EQ(formatOne(counter, c.file, c.line, c.module, c.level, c.message), c.want) << c.message;
  }
}

TEST(LogLine, RecordNumbersInHex) {
  std::atomic<std::uint64_t> counter{0};
  auto numberOf = [&] {
    const std::string line = formatOne(counter, "f", 1, "m", util::level::kInfo, "x");
    // INFO lines carry no leading escape, so the first escape found is the reset right after the
    // number.
    return line.substr(line.find("INFO ") + 5, line.find('\x1b') - line.find("INFO ") - 5);
  };
  EXPECT_EQ(numberOf(), "001");
  counter = 9;
  // With the counter at 9 the next record is 10, written as three hex digits '00a'.
  EXPECT_EQ(numberOf(), "00a");
  counter = 254;
  EXPECT_EQ(numberOf(), "0ff");
  counter = 4095;
  // 4095 plus one is 0x1000, so the field grows past three digits rather than wrapping.
  EXPECT_EQ(numberOf(), "1000");
}

// readAll drains what was written into a pipe.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  // Stops when read returns 0 at end of file, which comes only once every write end is closed; an
  // error also ends the loop.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(LogWriter, EveryDestinationInOrderAndOneNumberPerRecord) {
  int a[2], b[2];
  ASSERT_EQ(::pipe(a), 0);
  ASSERT_EQ(::pipe(b), 0);
  auto writer = std::make_shared<const util::LogWriter>(std::vector<int>{a[1], b[1]});
  std::atomic<std::uint64_t> counter{0};
  auto sink = std::make_shared<server::WriterSink>(writer);
  // The sink's formatter shares the test's counter, so counter.load() below tells how many records
  // were numbered.
  sink->set_formatter(std::make_unique<server::LineFormatter>(&counter));
  // The threshold INFO drops a DEBUG record before it takes a number.
  util::InstallLogDestination(sink, util::level::kInfo);
  auto logger = util::NewModuleLogger("dest-test");
  IMGP_DEBUG(logger, "dropped");
  IMGP_INFO(logger, "first {}", 1);
  IMGP_ERROR(logger, "second");
  // The destination is removed before the write ends are closed, so drain can reach end of file.
  util::InstallLogDestination(nullptr, util::level::kInfo);
  ::close(a[1]);
  ::close(b[1]);
  const std::string fileSide = drain(a[0]), stdoutSide = drain(b[0]);
  ::close(a[0]);
  ::close(b[0]);
  EXPECT_EQ(fileSide, stdoutSide);
  // Two, not three: the DEBUG record was filtered before it was formatted.
  EXPECT_EQ(counter.load(), 2u);
  EXPECT_NE(fileSide.find("INFO 001\x1b[0m |  dest-test \u25b6 first 1\n"), std::string::npos) << fileSide;
  EXPECT_NE(fileSide.find("ERRO 002"), std::string::npos);
  EXPECT_EQ(fileSide.find("dropped"), std::string::npos);
}

TEST(SetupLogging, UnopenableLogFileAborts) {
  testing_support::TempDir dir;
  conf::cfg c{"/tmp", "src", true};
  // The path given is the temporary directory itself, which cannot be opened as a log file.
  EXPECT_THROW(server::SetupLogging(c, dir.path().c_str()), util::Panic);  // a directory
  // Resets the destination so tests after this one do not log through whatever was set up here.
  util::InstallLogDestination(nullptr, util::level::kInfo);
}

}  // namespace
