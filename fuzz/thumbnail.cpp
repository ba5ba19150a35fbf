// Fuzz target: the thumbnail decoders (PNG and JPEG, by content) and the
// PNG encoder behind them, through img::MakeThumbnail on an in-memory file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/util/img/png_encode.hpp"
#include "app/util/img/thumbnail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("thumbnail-input", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) __builtin_trap();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) __builtin_trap();
    done += static_cast<std::size_t>(n);
  }
  const auto thumb = img::MakeThumbnail(path);
  if (!thumb.Ok()) {
    if (thumb.Err().Message().empty()) __builtin_trap();
    return 0;
  }
  const img::Image& image = thumb.Value();
  if (image.Width() > img::kThumbnailBox || image.Height() > img::kThumbnailBox) __builtin_trap();
  (void)img::PNGImageToBytes(image);
  return 0;
}
