#include "app/util/error.hpp"

#include <cstring>

namespace util {

const std::string& Error::Message() const noexcept {
  static const std::string kEmpty;
  return msg_ ? *msg_ : kEmpty;
}

Error Error::Errno(std::string_view op, std::string_view path, int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* reason = strerror_r(errnum, buf, sizeof buf);
  return New(fmt::format("{} {}: {}", op, path, reason));
}

}  // namespace util
