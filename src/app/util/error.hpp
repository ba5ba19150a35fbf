#pragma once
// util::Error and util::Result: how every operation of imgpress reports an
// expected failure. An error is known to its callers by its message text
// alone, so callers compare texts ("already compressed", "exit status 99").
// Exceptions are kept for broken invariants and for the abort helper PanicIf.

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace util {

// Error: either no error (the default) or a failure with a message text.
// Cheap to copy: the text is shared and never changed. Thread-safe to read.
class [[nodiscard]] Error {
 public:
  Error() noexcept = default;

  // New makes an error with the given text; an empty text is still an error.
  static Error New(std::string message) {
    Error e;
    e.msg_ = std::make_shared<const std::string>(std::move(message));
    return e;
  }

  // Errno makes the operating system's error for one step on one path, in the
  // form "op path: reason" ("open /a.png: No such file or directory").
  static Error Errno(std::string_view op, std::string_view path, int errnum);

  bool Ok() const noexcept { return msg_ == nullptr; }
  explicit operator bool() const noexcept { return msg_ != nullptr; }

  // Message is the error's text; the empty text when there is no error.
  const std::string& Message() const noexcept;

  // Contains tells whether the message holds the given text (case-sensitive).
  bool Contains(std::string_view part) const noexcept {
    return msg_ && msg_->find(part) != std::string::npos;
  }

  // Is tells whether this is an error whose text is exactly the given one.
  bool Is(std::string_view text) const noexcept { return msg_ && *msg_ == text; }

 private:
  std::shared_ptr<const std::string> msg_;
};

// Result<T>: a value together with an error, as the operations of the system
// return them. Usually only one of the two is meaningful, but some operations
// (the tool runner) return bytes alongside their error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit on purpose
  Result(T value, Error err) : value_(std::move(value)), err_(std::move(err)) {}

  bool Ok() const noexcept { return err_.Ok(); }
  const Error& Err() const noexcept { return err_; }

  // Value is the result's value; a default-constructed T when only an error
  // was given.
  T& Value() & { return value_; }
  const T& Value() const& { return value_; }
  T&& Value() && { return std::move(value_); }

 private:
  T value_{};
  Error err_;
};

}  // namespace util

// "{}" prints an error's text, or "<nil>" for no error.
template <>
struct fmt::formatter<util::Error> : fmt::formatter<std::string_view> {
  auto format(const util::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Ok() ? std::string_view("<nil>") : std::string_view(e.Message()),
                                                    ctx);
  }
};
