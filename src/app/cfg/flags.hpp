#pragma once
// FlagSet: the command-line syntax of the server.
//  - a flag has one or two leading dashes: -port 80, --port=80, -port=80;
//  - its value is the text after "=", else the next argument, whatever it is;
//  - parsing stops at the first argument that is not a flag ("-" alone or a
//    text without a leading dash), or after an argument that is exactly "--";
//  - integers are signed, in decimal, 0x hexadecimal, 0o or 0 octal, or
//    0b binary, with "_" allowed between digits;
//  - an unknown flag, a missing value or a bad integer writes a message and
//    the usage listing; -h and -help write the usage listing.
// The caller ends the process with exit status 2 when Parse does not say kOk.

#include <cstdint>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/util/error.hpp"

namespace conf {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  // `program` is how the executable was invoked; it heads the usage listing.
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // String and Int define a flag bound to `target`; its current value is the
  // default shown in the usage listing (an empty text shows none).
  void String(const std::string& name, std::string* target, std::string usage);
  void Int(const std::string& name, std::int64_t* target, std::string usage);

  // Parse reads the flags from `args` (argument zero excluded) into their
  // targets; messages and the usage listing go to `err`.
  Outcome Parse(std::span<const std::string> args, std::ostream& err);

  // Rest is what parsing left unread.
  const std::vector<std::string>& Rest() const { return rest_; }

  void PrintUsage(std::ostream& out) const;

 private:
  struct Flag {
    std::variant<std::string*, std::int64_t*> target;
    std::string usage;
    std::string defaultText;  // empty: not shown
  };

  Outcome fail(std::ostream& err, const std::string& message) const;

  std::string program_;
  std::map<std::string, Flag> flags_;  // sorted by name for the listing
  std::vector<std::string> rest_;
};

// ParseInt reads a signed 64-bit integer with an optional sign and a base
// prefix (0x, 0o, 0b, or a leading 0 for octal); "_" may separate digits.
// Errors read "parse error" or "value out of range".
util::Result<std::int64_t> ParseInt(std::string_view text);

}  // namespace conf
