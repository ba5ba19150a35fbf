#pragma once
// LogWriter: the process log writer, the one byte sink that receives every
// finished log line (module loggers, the HTTP request log, recovery reports).
// It writes each line to its descriptors in order (the debug log file first,
// then standard output), each with a single write.

#include <string_view>
#include <vector>

namespace util {

class LogWriter {
 public:
  // The descriptors are borrowed; they stay open for the life of the process.
  explicit LogWriter(std::vector<int> fds) : fds_(std::move(fds)) {}

  // Write hands `line` to every descriptor in order. A failed write is not
  // reported, and it ends this line's output: later descriptors do not get it.
  // Thread-safe: callers that need lines not to mix hold their own lock.
  void Write(std::string_view line) const;

 private:
  std::vector<int> fds_;
};

}  // namespace util
