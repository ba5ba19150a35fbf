/*
 * Turns the arguments that follow the program name into Options. The last argument is always taken
 * as the input file, and each earlier one must be a known option, read left to right. The first
 * bad option or value stops parsing with a one-line Error, leaving Opts partly filled. parseInt
 * and parseSamplings check the values, and a repeated option keeps its last value.
 */
#include "options.hpp"

#include <charconv>
#include <optional>
#include <string_view>

namespace cjpeg {
namespace {

// parseInt accepts decimal digits only, within [lo, hi].
std::optional<int> parseInt(std::string_view s, int lo, int hi) {
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts a leading minus, hence the explicit '-' test; the end check rejects
  // trailing text such as "75%", and a leading blank or '+' already fails to parse.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || s.front() == '-' || v < lo || v > hi) {
    return std::nullopt;
  }
  return v;
}

// parseSamplings reads "HxV[,HxV...]" with factors from 1 to 4.
std::optional<std::vector<Sampling>> parseSamplings(std::string_view s) {
  std::vector<Sampling> out;
  for (;;) {
    const size_t comma = s.find(',');
    const std::string_view one = s.substr(0, comma);
    // 'x' or 'X' splits one pair, so "2x2,1X1" gives {2,2},{1,1}; an empty piece, as after a
    // trailing comma, has no separator and fails.
    const size_t x = one.find_first_of("xX");
    if (x == std::string_view::npos) return std::nullopt;
    const auto h = parseInt(one.substr(0, x), 1, 4);
    const auto v = parseInt(one.substr(x + 1), 1, 4);
    if (!h || !v) return std::nullopt;
    out.push_back({*h, *v});
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions p;
  if (args.empty()) {
    p.Error = "missing input file";
    return p;
  }
  const size_t last = args.size() - 1;
  p.Opts.Input = args[last];
  for (size_t i = 0; i < last; ++i) {
    const std::string& a = args[i];
    // value returns the argument after an option, which may not be the file.
    const auto value = [&]() -> std::optional<std::string> {
      // i + 1 == last means the next argument is the input, so "-quality FILE" is refused as
      // missing a value instead of taking the file name.
      if (i + 1 >= last) return std::nullopt;
      return args[++i];
    };
    if (a == "-optimize") {
      p.Opts.Optimize = true;
    } else if (a == "-progressive") {
      p.Opts.Progressive = true;
    } else if (a == "-quality" || a == "-quant-table" || a == "-sample") {
      const auto v = value();
      if (!v) {
        p.Error = "option " + a + " needs a value";
        return p;
      }
      if (a == "-quality") {
        const auto q = parseInt(*v, 0, 100);
        if (!q) {
          p.Error = "bad quality " + *v + " (0 to 100)";
          return p;
        }
        p.Opts.Quality = *q;
      } else if (a == "-quant-table") {
        const auto t = parseInt(*v, 0, 100);
        // The range check only rejects non-numbers; 0 and 3 are the only sets accepted.
        if (!t || (*t != 0 && *t != 3)) {
          p.Error = "unknown quantisation table set " + *v + " (0 or 3)";
          return p;
        }
        p.Opts.QuantTable = *t;
      } else {
        auto s = parseSamplings(*v);
        if (!s) {
          p.Error = "bad sampling factors " + *v + " (HxV[,HxV...], each 1 to 4)";
          return p;
        }
        p.Opts.Samplings = std::move(*s);
      }
    } else {
      p.Error = (a.empty() || a.front() != '-' ? "unexpected argument " : "unknown option ") + a;
      return p;
    }
  }
  return p;
}

}  // namespace cjpeg
