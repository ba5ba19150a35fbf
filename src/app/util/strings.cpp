/*
 * Membership tests over string lists and a padded base64url encoder.
 */
#include "app/util/strings.hpp"

namespace util {

bool StringInSlice(std::string_view text, std::span<const std::string> list) {
  for (const auto& s : list) {
    if (s == text) return true;
  }
  return false;
}

bool StringInSlice(std::string_view text, std::initializer_list<std::string_view> list) {
  for (const auto& s : list) {
    if (s == text) return true;
  }
  return false;
}

std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  // Each full group of 3 bytes becomes 24 bits read as four 6-bit indices: bytes 00 00 01 give v =
  // 1 → "AAAB".
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One trailing byte gives 8 bits, two characters and "=="; two give 16 bits, three characters
  // and "="; the output length is always 4 × ceil(n/3), matching the reserve.
  if (rest == 1) {
    const unsigned v = at(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    const unsigned v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

}  // namespace util
