/*
 * Formats and writes the HTTP layer's request lines and recovery blocks. LogRequest builds a
 * RequestRecord from the request and its connection, FormatRequestLine turns it into text with
 * FormatDuration and the colour helpers, and WriteRequestLine hands it to the current writer.
 * WriteRecoveryBlock does the same for an abort report with a stack trace. The writer sits in one
 * process-wide slot behind a mutex: SetLogWriter replaces it, currentWriter reads it and falls
 * back to standard output.
 */
#include "app/web/request_log.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <boost/stacktrace.hpp>
#include <boost/url/parse.hpp>

#include <ctime>
#include <mutex>

namespace web {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

struct writerSlot {
  std::mutex mu;
  std::shared_ptr<const util::LogWriter> writer;
};

writerSlot& slot() {
  static writerSlot* s = new writerSlot;  // never destroyed: threads may log during exit
  return *s;
}

// The writer is copied out under the lock and used after the lock is released, so a Write never
// holds the mutex. A writer that SetLogWriter replaces in the meantime stays alive until the
// pending Write ends. If none is set, or nullptr was set, a standard-output writer is made here
// and kept.
std::shared_ptr<const util::LogWriter> currentWriter() {
  writerSlot& s = slot();
  std::lock_guard lock(s.mu);
  if (!s.writer) s.writer = std::make_shared<const util::LogWriter>(std::vector<int>{STDOUT_FILENO});
  return s.writer;
}

// 2xx, 3xx and 4xx each get a colour of their own; every other status, 1xx and 5xx included,
// shares the last one.
std::string_view statusColor(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[97;43m";
  return "\x1b[97;41m";
}

std::string_view methodColor(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[97;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  // Any other method gets the reset sequence, so it shows uncoloured.
  return kReset;
}

std::tm localTime(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own tm rather than a shared buffer, so concurrent requests do
  // not race on it.
  localtime_r(&tt, &tm);
  return tm;
}

// runes counts code points, which is how columns are counted.
size_t runes(std::string_view s) {
  size_t n = 0;
  // A byte counts unless it is a UTF-8 continuation byte (10xxxxxx), so "µs" counts as two
  // columns, not three.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string_view trimSpace(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// fmtFrac writes the `prec` low decimal digits of v as a fraction (".25"),
// dropping trailing zeros, in front of `out`; returns v without them.
std::uint64_t fmtFrac(std::string& out, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  // Example: v=1500000 with prec=6 skips the five low zeros and keeps the 5, giving ".5" and
  // returning 1.
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  // Negating in unsigned arithmetic gives the magnitude even for the most negative count, which
  // has no positive int64 counterpart.
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    if (u < 1'000) {
      out = "ns";
    } else if (u < 1'000'000) {
      out = "\u00b5s";  // the micro sign
      u = fmtFrac(out, u, 3);
    } else {
      out = "ms";
      // Example: 1234567ns gives ".234567" and leaves 1, so the result is "1.234567ms".
      u = fmtFrac(out, u, 6);
    }
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    // Example: 90.5s is 90500000000ns. The nine low digits give ".5" and leave 90, which becomes
    // "30.5s" with "1m" in front; 7200s gives "2h0m0s".
    u = fmtFrac(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (n < 0) out.insert(0, "-");
  return out;
}

std::string FormatRequestLine(const RequestRecord& r) {
  auto latency = r.Latency;
  // Past a minute the fraction is cut off, so 90.5s shows as "1m30s".
  if (latency > std::chrono::minutes(1)) latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  const std::string shown = FormatDuration(latency);
  // Padding counts code points through runes, not bytes, so the two-byte micro sign does not shift
  // the column; a text longer than 13 gets no padding.
  const std::string latencyCol = std::string(13 - std::min<size_t>(13, runes(shown)), ' ') + shown;
  const std::tm tm = localTime(r.End);
  std::string line = fmt::format(
      "[IMGP] {:04}/{:02}/{:02} - {:02}:{:02}:{:02} |{} {:>3} {}| {} | {} |{}  {} {:<7} {}\n", tm.tm_year + 1900,
      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, statusColor(r.Status), r.Status, kReset,
      latencyCol, r.ClientAddress, methodColor(r.Method), kReset, r.Method, r.Path);
  for (size_t i = 0; i < r.Errors.size(); ++i) line += fmt::format("Error #{:02}: {}\n", i + 1, r.Errors[i]);
  return line;
}

std::string ClientAddress(const Request& req, std::string_view peer) {
  const std::string_view realIP = trimSpace(req["X-Real-Ip"]);
  if (!realIP.empty()) return std::string(realIP);
  std::string_view forwarded = req["X-Forwarded-For"];
  forwarded = trimSpace(forwarded.substr(0, forwarded.find(',')));
  if (!forwarded.empty()) return std::string(forwarded);
  return std::string(peer);
}

std::string LoggedPath(std::string_view target) {
  std::string path;
  // parse_origin_form's path() is percent-decoded; a target not in origin form is logged raw up to
  // its '?'.
  if (const auto parsed = boost::urls::parse_origin_form(target); parsed.has_value()) {
    path = parsed->path();
  } else {
    path = std::string(target.substr(0, target.find('?')));
  }
  std::string out;
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    // Example: "/a%0Ab" decodes to a line feed, which is written back as "%0A".
    if (b < 0x20 || b == 0x7F) {
      out += fmt::format("%{:02X}", b);
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatRecoveryBlock(std::chrono::system_clock::time_point at, std::string_view message,
                                std::string_view stack) {
  const std::tm tm = localTime(at);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} Panic recovery -> {}\n{}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message, stack);
}

// Lists at most 64 frames of the caller.
std::string StackTrace() {
  // Skip this function's own frame.
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 64));
}

void SetLogWriter(std::shared_ptr<const util::LogWriter> writer) {
  writerSlot& s = slot();
  std::lock_guard lock(s.mu);
  s.writer = std::move(writer);
}

void WriteRequestLine(const RequestRecord& r) { currentWriter()->Write(FormatRequestLine(r)); }

void LogRequest(const Request& req, const Conn& conn, std::chrono::steady_clock::time_point start,
                const std::vector<std::string>& errors) {
  LogRequest(req, conn.Status(), conn.RemoteAddress(), start, errors);
}

void LogRequest(const Request& req, int status, std::string_view peer, std::chrono::steady_clock::time_point start,
                const std::vector<std::string>& errors) {
  RequestRecord r;
  r.End = std::chrono::system_clock::now();
  r.Latency = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  r.Status = status;
  r.ClientAddress = ClientAddress(req, peer);
  r.Method = std::string(req.method_string());
  r.Path = LoggedPath(req.target());
  r.Errors = errors;
  WriteRequestLine(r);
}

void WriteRecoveryBlock(std::string_view message) {
  currentWriter()->Write(FormatRecoveryBlock(std::chrono::system_clock::now(), message, StackTrace()));
}

}  // namespace web
