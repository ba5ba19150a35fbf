#include "app/util/img/detect.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "app/util/error.hpp"
#include "app/util/files.hpp"
#include "app/util/img/log.hpp"

namespace img {

std::string DetectFileFormat(const std::string& path) {
  auto opened = util::OpenRegular(path, O_RDONLY);
  if (!opened.Ok()) {
    // A folder, FIFO or device opens but holds no image: nothing to report.
    if (!opened.Err().Contains("not a regular file")) IMGP_ERROR(Log(), "!!!DetectFormat {}", opened.Err());
    return "";
  }
  const int fd = opened.Value().get();
  std::array<std::uint8_t, 4> header{};
  size_t got = 0;
  // A read error is not examined: only the number of bytes read counts.
  while (got < header.size()) {
    const ssize_t n = ::pread(fd, header.data() + got, header.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < header.size()) return "";
  return DetectBytesFormat(header);
}

std::string DetectBytesFormat(std::span<const std::uint8_t> h) {
  if (h.size() < 4) return "";
  if (h[0] == 0x89 && h[1] == 'P' && h[2] == 'N' && h[3] == 'G') return "png";
  if (h[0] == 0xFF && h[1] == 0xD8) return "jpg";
  if (h[0] == 'G' && h[1] == 'I' && h[2] == 'F' && h[3] == '8') return "gif";
  if (h[0] == 'B' && h[1] == 'M') return "bmp";
  return "";
}

}  // namespace img
