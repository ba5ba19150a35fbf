/*
 * Turns an image file into a thumbnail. MakeThumbnail holds a process-wide slot, opens the file,
 * peeks at its first bytes and passes it to the PNG or JPEG decoder with FitThumbnailSize as the
 * target size. A counting semaphore limits concurrent calls, and the running and peak atomics
 * record the highest concurrency seen, for ThumbnailsAtOncePeak.
 */
#include "app/util/img/thumbnail.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <semaphore>

#include "app/util/img/input_file.hpp"
#include "app/util/img/jpeg_decode.hpp"
#include "app/util/img/png_decode.hpp"

namespace img {

namespace {

constexpr std::array<std::uint8_t, 8> kPNGSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// The slots of the thumbnails being made, and the most taken at once.
std::counting_semaphore<kThumbnailsAtOnce> slots(kThumbnailsAtOnce);
std::atomic<int> running{0};
std::atomic<int> peak{0};

class slot {
 public:
  slot() {
    slots.acquire();
    // fetch_add returns the old count, so adding 1 gives the count including this call.
    const int now = running.fetch_add(1) + 1;
    int seen = peak.load();
    // Raises peak to now unless another thread stored a higher value; a failed exchange reloads
    // seen, and the loop stops once seen is at least now.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  ~slot() {
    running.fetch_sub(1);
    slots.release();
  }
  slot(const slot&) = delete;
  slot& operator=(const slot&) = delete;
};

}  // namespace

int ThumbnailsAtOncePeak() noexcept { return peak.load(); }

Size FitThumbnailSize(Size source) noexcept {
  // 64-bit so side × 400 cannot overflow for any 32-bit side.
  std::uint64_t w = source.Width;
  std::uint64_t h = source.Height;
  if (w <= kThumbnailBox && h <= kThumbnailBox) return source;
  if (w > kThumbnailBox) {
    h = std::max<std::uint64_t>(1, h * kThumbnailBox / w);
    w = kThumbnailBox;
  }
  // Example 450×1000: the width fits, so only this branch runs: w = 450 × 400 / 1000 = 180.
  if (h > kThumbnailBox) {
    w = std::max<std::uint64_t>(1, w * kThumbnailBox / h);
    h = kThumbnailBox;
  }
  return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

util::Result<Image> MakeThumbnail(const std::string& path) {
  try {
    // Taken before the file is opened and released on every return or exception, including the
    // bad_alloc caught below.
    const slot held;
    util::Result<InputFile> opened = InputFile::Open(path);
    if (!opened.Ok()) return opened.Err();
    InputFile& file = opened.Value();
    DecodeOptions options;
    options.Fit = FitThumbnailSize;
    options.Upright = true;  // as browsers show the original
    const auto head = file.Peek(kPNGSignature.size());
    if (std::ranges::equal(head, kPNGSignature)) return DecodePNG(file, options);
    // Fewer than 8 bytes cannot match the PNG signature, but 2 are enough to test for a JPEG's FF
    // D8.
    if (head.size() >= 2 && head[0] == 0xFF && head[1] == 0xD8) return DecodeJPEG(file, options);
    // A short peek may come from a read error; that error is reported ahead of the generic
    // unknown-format one.
    if (util::Error err = file.LastError()) return err;
    return util::Error::New("image: unknown format");
  } catch (const std::bad_alloc&) {
    return util::Error::New("image: out of memory");
  }
}

}  // namespace img
