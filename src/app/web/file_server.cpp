#include "app/web/file_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <optional>
#include <random>
#include <vector>

namespace web {
namespace {

constexpr std::size_t kSniffLen = 512;
constexpr std::size_t kChunk = 64 * 1024;

// An open file descriptor, closed when it goes.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// ---- Dates (RFC 7231 section 7.1.1.1) ----

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// daysFromCivil counts days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned daysIn(std::int64_t y, unsigned m) {
  static constexpr unsigned kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kLen[m - 1];
}

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<size_t>(tm.tm_wday)], tm.tm_mday,
                     kMonths[static_cast<size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// dateCursor reads the fixed layouts of HTTP dates piece by piece.
struct dateCursor {
  std::string_view s;

  bool lit(std::string_view want) {
    if (s.substr(0, want.size()) != want) return false;
    s.remove_prefix(want.size());
    return true;
  }
  template <size_t N>
  bool name(const std::array<const char*, N>& names, unsigned* index) {
    for (unsigned i = 0; i < N; ++i) {
      if (lit(names[i])) {
        if (index) *index = i;
        return true;
      }
    }
    return false;
  }
  // num reads between minDigits and maxDigits decimal digits.
  bool num(size_t minDigits, size_t maxDigits, unsigned* out) {
    size_t n = 0;
    unsigned v = 0;
    while (n < maxDigits && n < s.size() && s[n] >= '0' && s[n] <= '9') v = v * 10 + static_cast<unsigned>(s[n++] - '0');
    if (n < minDigits) return false;
    s.remove_prefix(n);
    *out = v;
    return true;
  }
};

std::optional<std::int64_t> toUnix(std::int64_t year, unsigned month, unsigned day, unsigned h, unsigned mi,
                                   unsigned sec) {
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  return daysFromCivil(year, month, day) * 86400 + h * 3600 + mi * 60 + sec;
}

// parseHTTPDate reads the three date forms HTTP allows: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday,
// 06-Nov-94 08:49:37 GMT") and asctime's ("Sun Nov  6 08:49:37 1994").
// Returns seconds since the epoch.
std::optional<std::int64_t> parseHTTPDate(std::string_view text) {
  unsigned mon = 0, day = 0, year = 0, h = 0, mi = 0, sec = 0;
  const auto clock = [&](dateCursor& c) {
    return c.num(2, 2, &h) && c.lit(":") && c.num(2, 2, &mi) && c.lit(":") && c.num(2, 2, &sec);
  };
  {
    dateCursor c{text};
    if (c.name(kDays, nullptr) && c.lit(", ") && c.num(2, 2, &day) && c.lit(" ") && c.name(kMonths, &mon) &&
        c.lit(" ") && c.num(4, 4, &year) && c.lit(" ") && clock(c) && c.lit(" GMT") && c.s.empty()) {
      return toUnix(year, mon + 1, day, h, mi, sec);
    }
  }
  {
    dateCursor c{text};
    if (c.name(kLongDays, nullptr) && c.lit(", ") && c.num(2, 2, &day) && c.lit("-") && c.name(kMonths, &mon) &&
        c.lit("-") && c.num(2, 2, &year) && c.lit(" ") && clock(c) && (c.lit(" GMT") || c.lit(" UTC")) &&
        c.s.empty()) {
      return toUnix(year >= 69 ? 1900 + year : 2000 + year, mon + 1, day, h, mi, sec);
    }
  }
  {
    dateCursor c{text};
    if (c.name(kDays, nullptr) && c.lit(" ") && c.name(kMonths, &mon) && c.lit(" ")) {
      c.lit(" ");  // a one-digit day is padded with a blank
      if (c.num(1, 2, &day) && c.lit(" ") && clock(c) && c.lit(" ") && c.num(4, 4, &year) && c.s.empty()) {
        return toUnix(year, mon + 1, day, h, mi, sec);
      }
    }
  }
  return std::nullopt;
}

// ---- Content types ----

std::string typeByExtension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string_view base = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = base.substr(dot);
  // Only passive types: the server hands out images, and a file named
  // *.html or *.svg must not run script in the server's origin. Other
  // extensions fall back to sniffing, which never says HTML either.
  static constexpr std::pair<const char*, const char*> kTypes[] = {
      {".avif", "image/avif"}, {".gif", "image/gif"},         {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},  {".json", "application/json"}, {".pdf", "application/pdf"},
      {".png", "image/png"},   {".wasm", "application/wasm"}, {".webp", "image/webp"},
  };
  for (const auto& [e, type] : kTypes) {
    if (boost::beast::iequals(ext, e)) return type;
  }
  return {};
}

bool binaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// ---- Errors ----

void sendText(const Request& req, Conn& conn, http::status status, std::string_view text,
              const std::string& contentRange = {}) {
  auto res = TextAnswer(req, status, "text/plain; charset=utf-8", std::string(text) + "\n");
  res.set("X-Content-Type-Options", "nosniff");
  if (!contentRange.empty()) res.set(http::field::content_range, contentRange);
  conn.Answer(req, res);
}

void sendOpenError(const Request& req, Conn& conn, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:  // a path through a file: nothing can exist there
    case ELOOP:    // a symbolic link, which is never served
      sendText(req, conn, http::status::not_found, "404 page not found");
      return;
    case EACCES:
    case EPERM:
      sendText(req, conn, http::status::forbidden, "403 Forbidden");
      return;
    default:
      sendText(req, conn, http::status::internal_server_error, "500 Internal Server Error");
  }
}

// containsDotDot tells whether the decoded request path has a ".." element;
// a static-file answer never goes with such a path.
bool containsDotDot(const Request& req) {
  const auto target = boost::urls::parse_origin_form(req.target());
  if (!target.has_value()) return false;
  for (const auto& segment : target->segments()) {
    if (segment == "..") return true;
  }
  return false;
}

// ---- Preconditions (RFC 7232 section 6) ----

enum class cond { none, yes, no };

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// scanETag splits one entity tag (W/"x" or "x") off the front of `s`; the
// tag is empty when `s` does not start with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trim(s);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// matchesAnyTag walks an If-Match or If-None-Match list. With no ETag of our
// own only "*" matches; a malformed list matches nothing.
bool matchesAnyTag(std::string_view list) {
  for (;;) {
    list = trim(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    const auto [tag, rest] = scanETag(list);
    if (tag.empty()) return false;
    list = rest;
  }
}

std::string_view header(const Request& req, http::field f) {
  const auto it = req.find(f);
  return it == req.end() ? std::string_view() : std::string_view(it->value());
}

// ---- Ranges (RFC 7233) ----

struct byteRange {
  std::int64_t start = 0, length = 0;
  std::string contentRange(std::int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

enum class rangeOutcome { whole, ranges, invalid, noOverlap };

std::optional<std::int64_t> parseCount(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

rangeOutcome parseRange(std::string_view header, std::int64_t size, std::vector<byteRange>& out) {
  if (header.empty()) return rangeOutcome::whole;
  const size_t eq = header.find('=');
  // A unit other than bytes must be ignored (RFC 7233 section 3.1).
  if (eq == std::string_view::npos || !boost::beast::iequals(trim(header.substr(0, eq)), "bytes")) {
    return rangeOutcome::whole;
  }
  bool noOverlap = false;
  std::string_view rest = header.substr(eq + 1);
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view one = trim(rest.substr(0, comma));
    if (!one.empty()) {
      const size_t dash = one.find('-');
      if (dash == std::string_view::npos) return rangeOutcome::invalid;
      const std::string_view first = trim(one.substr(0, dash)), last = trim(one.substr(dash + 1));
      byteRange r;
      if (first.empty()) {
        // "-N": the last N bytes.
        const auto n = parseCount(last);
        if (!n) return rangeOutcome::invalid;
        if (*n == 0 || size == 0) {
          noOverlap = true;  // the last zero bytes, or any of an empty file, are no bytes at all
        } else {
          r.start = size - std::min(*n, size);
          r.length = size - r.start;
          out.push_back(r);
        }
      } else {
        const auto s = parseCount(first);
        if (!s) return rangeOutcome::invalid;
        if (*s >= size) {
          noOverlap = true;
        } else {
          r.start = *s;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            const auto e = parseCount(last);
            if (!e || *e < r.start) return rangeOutcome::invalid;
            r.length = std::min(*e, size - 1) - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (out.empty()) return noOverlap ? rangeOutcome::noOverlap : rangeOutcome::invalid;
  return rangeOutcome::ranges;
}

std::string randomBoundary() {
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 30; ++i) b += fmt::format("{:02x}", rd() & 0xFF);
  return b;
}

// copyRange sends `length` bytes of the file from `offset`. False when the
// file could not be read or the client went away; the connection is then
// closed, as the promised length cannot be kept.
bool copyRange(Conn& conn, int fd, std::int64_t offset, std::int64_t length) {
  std::vector<char> buf(static_cast<size_t>(std::min<std::int64_t>(length, kChunk)));
  while (length > 0) {
    const ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<std::int64_t>(length, kChunk)), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // a read error, or the file got shorter under us
      conn.Close();
      return false;
    }
    if (!conn.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
    offset += n;
    length -= n;
  }
  return true;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);
  static constexpr std::pair<std::string_view, const char*> kPrefixes[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
  };
  for (const auto& [prefix, type] : kPrefixes) {
    if (data.substr(0, prefix.size()) == prefix) return type;
  }
  if (data.size() >= 14 && data.substr(0, 4) == "RIFF" && data.substr(8, 6) == "WEBPVP") return "image/webp";
  for (const char c : data) {
    if (binaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

void ServeFile(const Request& req, Conn& conn, const std::string& path) {
  if (containsDotDot(req)) {
    sendText(req, conn, http::status::bad_request, "invalid URL path");
    return;
  }
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it changes
  // nothing for a regular file. O_NOFOLLOW: a symbolic link put where an
  // image was is not followed, so it cannot expose the file it names.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (file.Fd() < 0) {
    sendOpenError(req, conn, errno);
    return;
  }
  struct stat st {};
  if (::fstat(file.Fd(), &st) != 0) {
    sendOpenError(req, conn, errno);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    sendText(req, conn, http::status::not_found, "404 page not found");
    return;
  }
  const std::int64_t size = st.st_size;
  const std::time_t modtime = st.st_mtim.tv_sec;  // dates carry whole seconds
  const bool haveModtime = modtime != 0;          // the epoch means "unknown"

  http::response<http::empty_body> res{http::status::ok, req.version()};
  res.keep_alive(req.keep_alive());
  res.set(http::field::date, httpDate(std::time(nullptr)));
  if (haveModtime) res.set(http::field::last_modified, httpDate(modtime));

  // Preconditions in the order of RFC 7232 section 6.
  cond c = cond::none;
  if (const auto im = header(req, http::field::if_match); !im.empty()) {
    c = matchesAnyTag(im) ? cond::yes : cond::no;
  } else if (const auto ius = header(req, http::field::if_unmodified_since); !ius.empty() && haveModtime) {
    if (const auto t = parseHTTPDate(ius)) c = modtime <= *t ? cond::yes : cond::no;
  }
  if (c == cond::no) {
    res.result(http::status::precondition_failed);
    res.content_length(0);
    conn.SendHeader(res);
    return;
  }
  bool notModified = false;
  if (const auto inm = header(req, http::field::if_none_match); !inm.empty()) {
    notModified = matchesAnyTag(inm);
  } else if (const auto ims = header(req, http::field::if_modified_since); !ims.empty() && haveModtime) {
    if (const auto t = parseHTTPDate(ims)) notModified = modtime <= *t;
  }
  if (notModified) {
    res.result(http::status::not_modified);
    conn.SendHeader(res);
    return;
  }
  std::string_view rangeHeader = header(req, http::field::range);
  if (const auto ir = header(req, http::field::if_range); !rangeHeader.empty() && !ir.empty()) {
    // An entity tag never matches (we send none); a date must be the file's.
    const auto t = scanETag(ir).first.empty() ? parseHTTPDate(ir) : std::nullopt;
    if (!t || !haveModtime || *t != modtime) rangeHeader = {};
  }

  std::string ctype = typeByExtension(path);
  if (ctype.empty()) {
    char head[kSniffLen];
    ssize_t n;
    do {
      n = ::pread(file.Fd(), head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      sendOpenError(req, conn, errno);
      return;
    }
    ctype = DetectContentType(std::string_view(head, static_cast<size_t>(n)));
  }

  std::vector<byteRange> ranges;
  switch (parseRange(rangeHeader, size, ranges)) {
    case rangeOutcome::whole:
    case rangeOutcome::ranges:
      break;
    case rangeOutcome::noOverlap:
      if (size == 0) break;  // an empty file: answer it whole rather than 416
      sendText(req, conn, http::status::range_not_satisfiable, "invalid range: failed to overlap",
               fmt::format("bytes */{}", size));
      return;
    case rangeOutcome::invalid:
      sendText(req, conn, http::status::range_not_satisfiable, "invalid range", fmt::format("bytes */{}", size));
      return;
  }
  std::int64_t total = 0;
  for (const auto& r : ranges) total += r.length;
  if (total > size) ranges.clear();  // asking for more than the file: a confused client, send it whole

  res.set(http::field::accept_ranges, "bytes");
  if (ranges.size() == 1) {
    res.result(http::status::partial_content);
    res.set(http::field::content_type, ctype);
    res.set(http::field::content_range, ranges[0].contentRange(size));
    res.content_length(static_cast<std::uint64_t>(ranges[0].length));
    if (conn.SendHeader(res)) copyRange(conn, file.Fd(), ranges[0].start, ranges[0].length);
    return;
  }
  if (ranges.size() > 1) {
    const std::string boundary = randomBoundary();
    std::vector<std::string> partHeads;
    std::int64_t length = 0;
    for (const auto& r : ranges) {
      partHeads.push_back(fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                                      partHeads.empty() ? "" : "\r\n", boundary, r.contentRange(size), ctype));
      length += static_cast<std::int64_t>(partHeads.back().size()) + r.length;
    }
    const std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
    length += static_cast<std::int64_t>(tail.size());
    res.result(http::status::partial_content);
    res.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
    res.content_length(static_cast<std::uint64_t>(length));
    if (!conn.SendHeader(res)) return;
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (!conn.Write(partHeads[i]) || !copyRange(conn, file.Fd(), ranges[i].start, ranges[i].length)) return;
    }
    conn.Write(tail);
    return;
  }
  res.set(http::field::content_type, ctype);
  res.content_length(static_cast<std::uint64_t>(size));
  if (conn.SendHeader(res)) copyRange(conn, file.Fd(), 0, size);
}

std::optional<std::int64_t> ParseHTTPDate(std::string_view text) { return parseHTTPDate(text); }

RangeOutcome ParseRangeHeader(std::string_view header, std::int64_t size,
                              std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
  std::vector<byteRange> got;
  const rangeOutcome outcome = parseRange(header, size, got);
  for (const byteRange& r : got) ranges.emplace_back(r.start, r.length);
  switch (outcome) {
    case rangeOutcome::whole: return RangeOutcome::kWhole;
    case rangeOutcome::ranges: return RangeOutcome::kRanges;
    case rangeOutcome::invalid: return RangeOutcome::kInvalid;
    case rangeOutcome::noOverlap: return RangeOutcome::kNoOverlap;
  }
  return RangeOutcome::kInvalid;
}

}  // namespace web
