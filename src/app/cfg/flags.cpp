/*
 * Parses the server's command line into variables the caller owns. FlagSet keeps a name-sorted map
 * of flags, each pointing at a string or int64 target; the target's value when the flag is defined
 * becomes the default shown in the usage listing. Parse walks the arguments left to right, takes a
 * value from "name=value" or from the next argument, and writes it straight into the target,
 * converting integers through ParseInt. Every failure prints a message and the listing through
 * fail. Flags must be defined before Parse, because an unknown name fails.
 */
#include "app/cfg/flags.hpp"

#include <fmt/format.h>

#include <limits>

#include "app/cfg/cfg.hpp"

namespace conf {
namespace {

// Lowers ASCII letters only, with no locale involved, so base prefixes and hex digits match in
// either case.
char lower(char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// underscoreOK: "_" only between digits (or after a base prefix), never at
// either end and never twice in a row.
bool underscoreOK(std::string_view s) {
  // saw is the class of the last character: '^' start, '0' digit or base prefix, '_' underscore,
  // '!' anything else. For example, "_1" fails at once because saw is still '^', and in "1__2" the
  // second '_' finds saw == '_'.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // The prefix counts as a digit, so "0x_ff" passes.
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore is rejected: "12_" ends with saw == '_'.
  return saw != '_';
}

}  // namespace

util::Result<std::int64_t> ParseInt(std::string_view text) {
  const auto parseError = util::Error::New("parse error");
  std::string_view s = text;
  if (s.empty()) return parseError;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return parseError;
  unsigned base = 10;
  // A prefix needs at least one more character. "0" alone becomes octal with nothing left and
  // yields 0. "0x" alone also falls to octal, so 'x' (digit value 33) fails the d >= base check.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  std::uint64_t n = 0;
  bool underscores = false, overflow = false;
  // Any n at or above cutoff would exceed the uint64 maximum once multiplied by base. For base 10
  // this is 1844674407370955162.
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / base + 1;
  for (const char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return parseError;
    }
    if (d >= base) return parseError;
    // After an overflow the remaining characters are still checked, so a bad character reports
    // "parse error" rather than "value out of range".
    if (overflow) continue;
    if (n >= cutoff) {
      overflow = true;
      continue;
    }
    const std::uint64_t next = n * base + d;
    // n < cutoff keeps n * base in range, so only adding d can wrap; a wrap makes next smaller.
    if (next < n * base) {
      overflow = true;
      continue;
    }
    n = next;
  }
  if (underscores && !underscoreOK(text)) return parseError;
  // The negative bound is one larger than the positive one. "-0x8000000000000000" returns
  // INT64_MIN directly, because +2^63 cannot be negated as an int64, while "0x8000000000000000" is
  // out of range.
  const std::uint64_t limit = std::uint64_t{1} << 63;
  if (overflow || (!neg && n >= limit) || (neg && n > limit)) return util::Error::New("value out of range");
  if (neg) return n == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

void FlagSet::String(const std::string& name, std::string* target, std::string usage) {
  // Defining a name again replaces the earlier entry.
  flags_[name] = Flag{target, std::move(usage), target->empty() ? "" : QuoteText(*target)};
}

void FlagSet::Int(const std::string& name, std::int64_t* target, std::string usage) {
  flags_[name] = Flag{target, std::move(usage), *target == 0 ? "" : std::to_string(*target)};
}

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << program_ << ":\n";
  for (const auto& [name, flag] : flags_) {
    const char* type = std::holds_alternative<std::string*>(flag.target) ? "string" : "int";
    out << "  -" << name << ' ' << type << "\n    \t" << flag.usage;
    if (!flag.defaultText.empty()) out << " (default " << flag.defaultText << ')';
    out << '\n';
  }
}

FlagSet::Outcome FlagSet::fail(std::ostream& err, const std::string& message) const {
  err << message << '\n';
  PrintUsage(err);
  return Outcome::kError;
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args, std::ostream& err) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    // Stops at an empty argument, at "-" alone, or at text without a leading dash; these stay in
    // Rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is itself consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Rejects forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(err, "bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h are recognised only when not defined as flags.
      if (name == "help" || name == "h") {
        PrintUsage(err);
        return Outcome::kHelp;
      }
      return fail(err, "flag provided but not defined: -" + name);
    }
    // The next argument is taken whatever it is, so "-name -port" sets name to "-port". "-port="
    // counts as a value: it is empty text for a string flag and a parse error for an int flag.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail(err, "flag needs an argument: -" + name);
    if (auto* text = std::get_if<std::string*>(&it->second.target)) {
      **text = value;
    } else {
      auto n = ParseInt(value);
      if (!n.Ok()) {
        return fail(err, fmt::format("invalid value {} for flag -{}: {}", QuoteText(value), name, n.Err()));
      }
      *std::get<std::int64_t*>(it->second.target) = n.Value();
    }
  }
  // On failure rest_ stays empty, while targets already parsed keep their new values.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

}  // namespace conf
