#include "app/util/img/png_encode.hpp"

#include <spng.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace img {

namespace {

struct ContextDeleter {
  void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

util::Error failure(std::string_view step, int rc) {
  return util::Error::New(fmt::format("png: {}: {}", step, spng_strerror(rc)));
}

// writeStream appends the encoder's output to the byte vector; it is called
// from C and must not throw.
int writeStream(spng_ctx*, void* user, void* src, std::size_t length) noexcept {
  auto* out = static_cast<std::vector<std::uint8_t>*>(user);
  try {
    const auto* bytes = static_cast<const std::uint8_t*>(src);
    out->insert(out->end(), bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    return SPNG_IO_ERROR;
  }
  return 0;
}

template <class T>
bool opaque(const Image& image, T full) {
  const std::uint32_t w = image.Width();
  for (std::uint32_t y = 0; y < image.Height(); ++y) {
    const std::uint8_t* row = image.Row(y);
    for (std::uint32_t x = 0; x < w; ++x) {
      T a;
      std::memcpy(&a, row + (std::size_t{x} * 4 + 3) * sizeof(T), sizeof a);
      if (a != full) return false;
    }
  }
  return true;
}

// dropAlpha copies the colour samples of one RGBA row (sample size `bytes`).
void dropAlpha(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, std::size_t bytes) {
  for (std::uint32_t x = 0; x < width; ++x) std::memcpy(dst + x * 3 * bytes, src + x * 4 * bytes, 3 * bytes);
}

// packIndices packs one byte per pixel into `depth`-bit indices, leftmost
// pixel in the high bits, as PNG stores them.
void packIndices(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width, int depth) {
  const std::size_t bytes = (std::size_t{width} * static_cast<std::size_t>(depth) + 7) / 8;
  std::memset(dst, 0, bytes);
  const unsigned mask = (1u << depth) - 1;
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::size_t bit = std::size_t{x} * static_cast<std::size_t>(depth);
    const unsigned shift = 8 - static_cast<unsigned>(depth) - static_cast<unsigned>(bit % 8);
    dst[bit / 8] = static_cast<std::uint8_t>(dst[bit / 8] | ((src[x] & mask) << shift));
  }
}

int paletteDepth(std::size_t colours) {
  if (colours <= 2) return 1;
  if (colours <= 4) return 2;
  if (colours <= 16) return 4;
  return 8;
}

}  // namespace

util::Result<std::vector<std::uint8_t>> PNGImageToBytes(const Image& image) {
  const PixelLayout layout = image.Layout();
  const std::size_t sample = static_cast<std::size_t>(BytesPerSample(layout));
  spng_ihdr ihdr{};
  ihdr.width = image.Width();
  ihdr.height = image.Height();
  ihdr.bit_depth = static_cast<std::uint8_t>(8 * sample);
  bool strip = false;  // RGBA in memory, RGB in the file
  switch (layout) {
    case PixelLayout::kGrey8:
    case PixelLayout::kGrey16:
      ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
      break;
    case PixelLayout::kRGB8:
    case PixelLayout::kRGB16:
      ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
      break;
    case PixelLayout::kRGBA8:
    case PixelLayout::kRGBA16:
      strip = sample == 2 ? opaque<std::uint16_t>(image, 0xFFFF) : opaque<std::uint8_t>(image, 0xFF);
      ihdr.color_type = strip ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
      break;
    case PixelLayout::kPalette8:
      if (image.Palette().empty() || image.Palette().size() > 256) {
        return util::Error::New(fmt::format("png: encode: a palette of {} colours", image.Palette().size()));
      }
      ihdr.color_type = SPNG_COLOR_TYPE_INDEXED;
      ihdr.bit_depth = static_cast<std::uint8_t>(paletteDepth(image.Palette().size()));
      break;
  }
  if (image.Empty()) return util::Error::New("png: encode: empty image");

  Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return util::Error::New("png: encode: out of memory");
  std::vector<std::uint8_t> out;
  if (int rc = spng_set_png_stream(ctx.get(), writeStream, &out); rc != 0) return failure("open", rc);
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr); rc != 0) return failure("set header", rc);
  // The compression level stays zlib's default; the filter and the match
  // search are chosen for continuous-tone images. After the Paeth filter a
  // scaled photo is mostly small residuals with few long repeats, so
  // run-length matching gives files within a few percent of the library's
  // defaults (all five filters tried on every row, full match search; from
  // 1 % smaller to 8 % larger on the benchmark's photos) in a third of the
  // time or less: a 16-bit 400 × 400 thumbnail in about 20 ms instead of 60.
  // Palette images, flat graphics by nature, keep the defaults.
  if (layout != PixelLayout::kPalette8) {
    if (int rc = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_PAETH); rc != 0) {
      return failure("set filter", rc);
    }
    if (int rc = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_STRATEGY, Z_RLE); rc != 0) {
      return failure("set strategy", rc);
    }
  }

  if (layout == PixelLayout::kPalette8) {
    spng_plte plte{};
    spng_trns trns{};
    const auto& palette = image.Palette();
    plte.n_entries = static_cast<std::uint32_t>(palette.size());
    for (std::size_t i = 0; i < palette.size(); ++i) {
      plte.entries[i] = {palette[i].R, palette[i].G, palette[i].B, 255};
      // tRNS lists alphas up to the last colour that is not opaque.
      if (palette[i].A != 255) trns.n_type3_entries = static_cast<std::uint32_t>(i + 1);
      trns.type3_alpha[i] = palette[i].A;
    }
    if (int rc = spng_set_plte(ctx.get(), &plte); rc != 0) return failure("set palette", rc);
    if (trns.n_type3_entries > 0) {
      if (int rc = spng_set_trns(ctx.get(), &trns); rc != 0) return failure("set tRNS", rc);
    }
  }

  if (int rc = spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
      rc != 0) {
    return failure("encode", rc);
  }
  // Rows whose file form differs from the memory form go through `scratch`.
  std::size_t fileRow = image.RowBytes();
  if (strip) fileRow = std::size_t{image.Width()} * 3 * sample;
  if (layout == PixelLayout::kPalette8) fileRow = (std::size_t{image.Width()} * ihdr.bit_depth + 7) / 8;
  std::vector<std::uint8_t> scratch(fileRow);
  for (std::uint32_t y = 0; y < image.Height(); ++y) {
    const std::uint8_t* row = image.Row(y);
    if (strip) {
      dropAlpha(row, scratch.data(), image.Width(), sample);
      row = scratch.data();
    } else if (layout == PixelLayout::kPalette8) {
      packIndices(row, scratch.data(), image.Width(), ihdr.bit_depth);
      row = scratch.data();
    }
    const int rc = spng_encode_row(ctx.get(), row, fileRow);
    if (rc != 0 && !(rc == SPNG_EOI && y + 1 == image.Height())) return failure("encode row", rc);
  }
  return out;
}

}  // namespace img
