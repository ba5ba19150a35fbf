#include "app/cfg/cfg.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "app/util/path.hpp"

namespace conf {

cfg* CFG = nullptr;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// decodeRune reads one UTF-8 sequence at s[i]; returns its code point and
// length, or -1 and 1 for a byte that does not start a valid sequence.
std::pair<long, size_t> decodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  long cp = 0;
  long min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = cp << 6 | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// printable: the code points shown as they are; C0/C1 controls, DEL, the
// soft hyphen, the line and paragraph separators and the byte-order mark are
// escaped, as are the non-characters at the end of each plane.
bool printable(long cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  return true;
}

}  // namespace

cfg FromEnvironment() {
  cfg c;
  c.CacheDir = "/tmp";
  c.BinDir = util::JoinPath(env("GOPATH"), "src");
  c.Debug = !env("vexa_debug").empty();
  return c;
}

void Init() { CFG = new cfg(FromEnvironment()); }

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto [cp, len] = decodeRune(text, i);
    if (cp < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (printable(cp)) {
      out.append(text.substr(i, len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += fmt::format("\\x{:02x}", cp);
          } else if (cp < 0x10000) {
            out += fmt::format("\\u{:04x}", cp);
          } else {
            out += fmt::format("\\U{:08x}", cp);
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string GoSyntax(const cfg& c) {
  return fmt::format("&conf.cfg{{CacheDir:{}, BinDir:{}, Debug:{}}}", QuoteText(c.CacheDir), QuoteText(c.BinDir),
                     c.Debug);
}

}  // namespace conf
