/*
 * Turns each spdlog record into one coloured text line and hands it to the process log writer.
 * WriterSink::sink_it_ runs the sink's formatter into a local buffer and passes the whole line to
 * the writer in a single Write. LineFormatter::format draws the record's number from the shared
 * counter, splits the record time into local clock fields and milliseconds, and takes the level's
 * colour and four-letter name from styleOf.
 */
#include "server/log_line.hpp"

#include <fmt/format.h>

#include <ctime>
#include <string_view>

#include "app/util/log.hpp"
#include "app/util/path.hpp"

namespace server {
namespace {

struct LevelStyle {
  std::string_view colour;
  std::string_view shortName;
};

LevelStyle styleOf(spdlog::level::level_enum lvl) {
  switch (lvl) {
    case util::level::kCritical: return {"\x1b[35m", "CRIT"};
    case util::level::kError: return {"\x1b[31m", "ERRO"};
    case util::level::kWarning: return {"\x1b[33m", "WARN"};
    case util::level::kNotice: return {"\x1b[32m", "NOTI"};
    case util::level::kInfo: return {"", "INFO"};
    case util::level::kDebug: return {"\x1b[36m", "DEBU"};
    default: return {"", "????"};
  }
}

}  // namespace

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  // fetch_add returns the value before the step, so with the counter at 0 the first record is
  // number 1; 2 prints as "002" and 4096 as "1000".
  const std::uint64_t number = counter_->fetch_add(1, std::memory_order_relaxed) + 1;

  const auto since = msg.time.time_since_epoch();
  const std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // For 1234567 ms since the epoch, secs is 1234 and millis 567.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);

  std::string_view file = msg.source.filename ? util::BaseName(msg.source.filename) : std::string_view();
  const std::string location = fmt::format("{}:{}", file, msg.source.line);
  const LevelStyle style = styleOf(msg.level);
  const std::string_view payload(msg.payload.data(), msg.payload.size());
  const std::string_view module(msg.logger_name.data(), msg.logger_name.size());

  fmt::format_to(std::back_inserter(dest), "{}{:02}:{:02}:{:02}.{:03} {:<20} | {} {:03x}\x1b[0m | {:>10} \u25b6 {}",
                 style.colour, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, location, style.shortName, number, module,
                 payload);
  // An empty payload also gets a newline.
  if (payload.empty() || payload.back() != '\n') dest.push_back('\n');
}

void WriterSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  writer_->Write(std::string_view(line.data(), line.size()));
}

}  // namespace server
