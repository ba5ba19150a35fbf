// cjpeg-mod: re-encodes the JPEG named by its last argument with the given
// quality, quantisation table set, sampling factors and entropy coding, and
// writes the new file to standard output. On any failure it writes one line
// to standard error, nothing to standard output, and exits non-zero: 2 for a
// bad command line, 1 for an input that cannot be read or decoded.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "options.hpp"
#include "recompress.hpp"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// say writes one line to standard error.
void say(const std::string& text) {
  const std::string line = "cjpeg-mod: " + text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// readWhole reads a file into memory; returns the errno of the failure or 0.
int readWhole(const std::string& path, std::vector<std::uint8_t>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int failure = 0;
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = errno;
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return failure;
}

// writeAll writes every byte to standard output; returns the errno of the
// failure or 0.
int writeAll(const std::vector<std::uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int run(const std::vector<std::string>& args) {
  const cjpeg::ParsedOptions parsed = cjpeg::ParseOptions(args);
  if (!parsed.Error.empty()) {
    say(parsed.Error);
    return kExitUsage;
  }
  const cjpeg::Options& opts = parsed.Opts;
  std::vector<std::uint8_t> input;
  if (const int e = readWhole(opts.Input, input); e != 0) {
    say(opts.Input + ": " + std::strerror(e));
    return kExitFailure;
  }
  // The whole output is built in memory first, so a failure leaves standard
  // output empty rather than holding half a picture.
  const cjpeg::Recompressed r = cjpeg::Recompress(input, opts);
  if (!r.Error.empty()) {
    say(opts.Input + ": " + r.Error);
    return kExitFailure;
  }
  if (const int e = writeAll(r.Jpeg); e != 0) {
    say(std::string("standard output: ") + std::strerror(e));
    return kExitFailure;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (const std::exception& e) {
    // Only memory exhaustion can get here.
    say(e.what());
    return kExitFailure;
  }
}
