#pragma once
// PanicIf: the system's way of turning an unexpected error into an abort.
// An abort is a util::Panic exception. Inside an HTTP request the recovery
// layer catches it and answers 500; at start-up nothing catches it and the
// process ends with the value's text on standard error and exit status 2.

#include <fmt/format.h>

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/util/error.hpp"

namespace util {

// Panic is the exception an abort unwinds with; what() is the abort value's text.
class Panic : public std::exception {
 public:
  explicit Panic(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

namespace detail {

template <class T>
std::string panicText(const T& value) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, Error>) {
    return value.Message();
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (fmt::is_formattable<V>::value) {
    return fmt::format("{}", value);
  } else {
    return "(unprintable value)";
  }
}

template <class T>
void panicIf1(const T& value) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, Error>) {
    if (value) throw Panic(value.Message());
  } else if constexpr (std::is_convertible_v<const V&, std::string_view> && !std::is_same_v<V, std::nullptr_t>) {
    const std::string_view text(value);
    if (!text.empty()) throw Panic(std::string(text));
  }
  // An absent error (nullptr) or a value of any other kind: nothing to do.
}

template <class C, class T>
void panicIf2(const C& condition, const T& value) {
  if constexpr (std::is_same_v<std::decay_t<C>, bool>) {
    if (condition) throw Panic(panicText(value));
  } else {
    // Only a boolean may be the condition; anything else is a fault.
    throw Panic(fmt::format("PanicIf: condition is not a boolean: {}", panicText(condition)));
  }
}

}  // namespace detail

// PanicIf, one argument: returns for no error, an empty text or a value of any
// other kind; aborts with an error or a non-empty text.
// Two arguments (condition, value): aborts with the value when the condition
// is true. Any other number of arguments aborts with
// "invalid PanicIf variable numbers(1,2): N".
template <class... Args>
void PanicIf(const Args&... args) {
  if constexpr (sizeof...(Args) == 1) {
    detail::panicIf1(args...);
  } else if constexpr (sizeof...(Args) == 2) {
    detail::panicIf2(args...);
  } else {
    throw Panic(fmt::format("invalid PanicIf variable numbers(1,2): {}", sizeof...(Args)));
  }
}

}  // namespace util
