#pragma once
// Small text helpers shared by every package.

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// StringInSlice tells whether `list` holds an element equal to `text`,
// byte for byte (case counts).
bool StringInSlice(std::string_view text, std::span<const std::string> list);
bool StringInSlice(std::string_view text, std::initializer_list<std::string_view> list);

// Base64URL encodes bytes with the URL- and file-name-safe alphabet of
// RFC 4648 ("-" and "_" for 62 and 63), padded with "=". The result never
// holds a "/", so it is always a single path element.
std::string Base64URL(std::string_view bytes);

// ByteList prints a byte sequence as a bracketed list of decimal values
// separated by blanks: [137 80 78 71], or [] when empty.
struct ByteList {
  std::span<const std::uint8_t> bytes;
  explicit ByteList(std::span<const std::uint8_t> b) : bytes(b) {}
  explicit ByteList(std::string_view s)
      : bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()) {}
};

}  // namespace util

template <>
struct fmt::formatter<util::ByteList> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const util::ByteList& b, fmt::format_context& ctx) const {
    auto out = ctx.out();
    *out++ = '[';
    for (size_t i = 0; i < b.bytes.size(); ++i) {
      if (i > 0) *out++ = ' ';
      out = fmt::format_to(out, "{}", static_cast<unsigned>(b.bytes[i]));
    }
    *out++ = ']';
    return out;
  }
};
