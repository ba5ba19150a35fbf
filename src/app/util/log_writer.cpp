/*
 * Writes each log line fully to each descriptor in turn, retrying partial writes and EINTR.
 */
#include "app/util/log_writer.hpp"

#include <unistd.h>

#include <cerrno>

namespace util {

void LogWriter::Write(std::string_view line) const {
  for (int fd : fds_) {
    size_t off = 0;
    while (off < line.size()) {
      const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      // n == 0 counts as failure too, so a descriptor that accepts nothing cannot loop forever.
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
}

}  // namespace util
