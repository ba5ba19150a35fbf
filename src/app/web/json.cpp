#include "app/web/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

namespace web {
namespace {

using json = nlohmann::json;

constexpr char32_t kReplacement = 0xFFFD;

// decodeRune reads one UTF-8 sequence at `s[i]` and returns the code point
// and its length, or (U+FFFD, 1) for a byte that does not start a valid
// sequence: overlong forms, surrogates and values past U+10FFFF are invalid,
// and an invalid sequence gives up exactly one byte, so the bytes after it
// are read afresh.
std::pair<char32_t, int> decodeRune(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return {c, 1};
  int len;
  unsigned char lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1};
  }
  if (i + static_cast<size_t>(len) > s.size()) return {kReplacement, 1};
  if (byte(i + 1) < lo || byte(i + 1) > hi) return {kReplacement, 1};
  for (int k = 1; k < len; ++k) {
    const unsigned char cc = byte(i + static_cast<size_t>(k));
    if (k > 1 && (cc < 0x80 || cc > 0xBF)) return {kReplacement, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  return {cp, len};
}

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto [cp, len] = decodeRune(s, i);
    if (cp == kReplacement && len == 1) return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // "<", ">" and "&" are escaped so the text can sit inside HTML.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const auto [cp, len] = decodeRune(s, i);
    if (cp == kReplacement && len == 1) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, static_cast<size_t>(len)));
    }
    i += static_cast<size_t>(len);
  }
  out += '"';
}

void writeFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  const double a = std::fabs(f);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, f,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  // "1e-07" reads better as "1e-7".
  const size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  out += text;
}

void writeValue(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.get_ref<const json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        writeString(out, key);
        out += ':';
        writeValue(out, member);
      }
      out += '}';
      break;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v.get_ref<const json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        writeValue(out, element);
      }
      out += ']';
      break;
    }
    case json::value_t::string:
      writeString(out, v.get_ref<const json::string_t&>());
      break;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case json::value_t::number_float:
      writeFloat(out, v.get<double>());
      break;
    case json::value_t::binary: {
      out += '[';
      bool first = true;
      for (const std::uint8_t b : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      break;
    }
    case json::value_t::null:
    case json::value_t::discarded:
      out += "null";
      break;
  }
}

// keyMatches tells whether a JSON key names the field `name` (lower-case
// ASCII) without regard to case. Besides the ASCII letters, "ſ" (U+017F)
// folds to "s" and the Kelvin sign (U+212A) to "k", as Unicode simple case
// folding has it.
bool keyMatches(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (const char want : name) {
    if (i >= key.size()) return false;
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) != want) return false;
      ++i;
      continue;
    }
    const auto [cp, len] = decodeRune(key, i);
    if (!((cp == 0x017F && want == 's') || (cp == 0x212A && want == 'k'))) return false;
    i += static_cast<size_t>(len);
  }
  return i == key.size();
}

// listReader is a SAX consumer that fills one list-of-texts field of a
// top-level object, the way a lenient decoder would: matching keys in any
// case, the last match winning, unknown keys skipped. Type errors are noted
// and the parse goes on, so that a syntax error anywhere in the value wins
// over a type error.
//
// Texts are stored only for the `keep`-th matching list (counted from 1),
// into a vector of `reserve` places. A first pass with keep = 0 stores
// nothing and learns which list wins and its length (Winner, Count), so the
// second pass sizes its vector exactly and drops the losers: a vector grown
// by doubling holds up to twice the memory of millions of texts.
class listReader {
 public:
  listReader(std::string_view field, std::string_view record, std::size_t keep, std::size_t reserve)
      : field_(field), record_(record), keep_(keep), reserve_(reserve) {}

  bool null() {
    if (depth_ == 1 && matched_) {
      list_.clear();
      count_ = 0;
      winner_ = 0;
    } else if (collecting()) {
      append({});
    }
    return true;
  }
  bool boolean(bool) { return scalar("bool"); }
  bool number_integer(json::number_integer_t) { return scalar("number"); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("number"); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar("number"); }
  bool binary(json::binary_t&) { return scalar("binary"); }
  bool string(json::string_t& s) {
    if (collecting()) {
      append(std::move(s));
      return true;
    }
    return scalar("string");
  }
  bool start_object(std::size_t) {
    if (depth_ > 0) scalar("object");
    ++depth_;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth_ == 1) matched_ = keyMatches(k, field_);
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 1 && matched_) {
      inList_ = true;
      current_.clear();
      currentCount_ = 0;
      storing_ = ++lists_ == keep_;
      if (storing_) current_.reserve(reserve_);
    } else {
      scalar("array");
    }
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    if (depth_ == 1 && inList_) {
      inList_ = false;
      list_ = std::move(current_);
      current_.clear();
      count_ = currentCount_;
      winner_ = lists_;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntax_ = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
    if (const size_t close = syntax_.find("] "); !syntax_.empty() && syntax_[0] == '[' && close != std::string::npos) {
      syntax_.erase(0, close + 2);
    }
    return false;
  }

  util::Result<std::vector<std::string>> Finish(bool parsed) && {
    if (!parsed) return util::Error::New(syntax_.empty() ? "invalid JSON" : syntax_);
    if (!typeError_.empty()) return util::Error::New(typeError_);
    return std::move(list_);
  }

  // Winner is the ordinal of the list that won (0: none), Count its length.
  std::size_t Winner() const { return winner_; }
  std::size_t Count() const { return count_; }

 private:
  bool collecting() const { return inList_ && depth_ == 2; }

  void append(std::string s) {
    ++currentCount_;
    if (storing_) current_.push_back(std::move(s));
  }

  // scalar handles a value that is not what its place asks for, if it sits
  // where the record is read (top level, the matched key, or an element of
  // its list); elsewhere it is skipped.
  bool scalar(std::string_view kind) {
    if (typeError_.empty()) {
      if (depth_ == 0) {
        typeError_ = fmt::format("json: cannot decode {} into {}", kind, record_);
      } else if ((depth_ == 1 && matched_) || collecting()) {
        typeError_ = fmt::format("json: cannot decode {} into field \"{}\" of type list of texts", kind, field_);
      }
    }
    return true;
  }

  std::string_view field_, record_;
  std::size_t keep_, reserve_;
  bool storing_ = false;
  std::size_t lists_ = 0, winner_ = 0;
  std::size_t currentCount_ = 0, count_ = 0;
  int depth_ = 0;
  bool matched_ = false;
  bool inList_ = false;
  std::vector<std::string> current_, list_;
  std::string typeError_, syntax_;
};

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

util::Result<std::vector<std::string>> decodeList(std::string_view body, std::string_view field,
                                                  std::string_view record) {
  if (blank(body)) return util::Error::New("EOF");
  std::string repaired;
  if (!isValidUTF8(body)) {
    repaired = ToValidUTF8(body);
    body = repaired;
  }
  // Two passes: the first finds every error and the list's length, the
  // second fills a vector of exactly that length.
  std::size_t keep = 0, count = 0;
  for (const bool countOnly : {true, false}) {
    listReader reader(field, record, keep, count);
    bool parsed = false;
    try {
      // strict = false: stop after the first value and ignore what follows.
      parsed = json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, false);
    } catch (const std::exception& e) {
      return util::Error::New(e.what());
    }
    if (!countOnly || !parsed) return std::move(reader).Finish(parsed);
    keep = reader.Winner();
    count = reader.Count();
    if (count == 0) return std::move(reader).Finish(parsed);
  }
  return util::Error::New("json: unreachable");
}

}  // namespace

std::string ToValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto [cp, len] = decodeRune(text, i);
    if (cp == kReplacement && len == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, static_cast<size_t>(len)));
    }
    i += static_cast<size_t>(len);
  }
  return out;
}

std::string EncodeJSON(const nlohmann::json& value) {
  std::string out;
  writeValue(out, value);
  return out;
}

void AppendJSONString(std::string& out, std::string_view text) { writeString(out, text); }

http::response<http::string_body> JSONTextAnswer(const Request& req, std::string encoded) {
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(encoded);
  res.body() += '\n';
  res.prepare_payload();
  return res;
}

http::response<http::string_body> JSONAnswer(const Request& req, const nlohmann::json& value) {
  return JSONTextAnswer(req, EncodeJSON(value));
}

util::Result<PathList> DecodePathList(std::string_view body) {
  auto list = decodeList(body, "paths", "PathList");
  if (!list.Ok()) return list.Err();
  return PathList{std::move(list).Value()};
}

util::Result<IDList> DecodeIDList(std::string_view body) {
  auto list = decodeList(body, "ids", "IDList");
  if (!list.Ok()) return list.Err();
  return IDList{std::move(list).Value()};
}

}  // namespace web
