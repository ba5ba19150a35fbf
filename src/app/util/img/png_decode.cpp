#include "app/util/img/png_decode.hpp"

#include <spng.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "app/util/img/resample.hpp"
#include "app/util/img/row_pipeline.hpp"

namespace img {

namespace {

// Chunk limits: text, profiles and unknown chunks are never used here, but
// the library stores what it reads, so each chunk and their sum are bounded.
constexpr std::size_t kChunkSizeLimit = 64u << 20;
constexpr std::size_t kChunkCacheLimit = 64u << 20;

struct ContextDeleter {
  void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

// readStream feeds libspng from the buffered file; it is called from C and
// must not throw.
int readStream(spng_ctx*, void* user, void* dest, std::size_t length) noexcept {
  auto* file = static_cast<InputFile*>(user);
  if (file->ReadFull(static_cast<std::uint8_t*>(dest), length)) return 0;
  return SPNG_IO_EOF;
}

// failure turns a libspng code into this decoder's error, or the file's own
// read error when that is what stopped the library.
util::Error failure(const InputFile& file, std::string_view step, int rc) {
  if (util::Error readErr = file.LastError()) return readErr;
  return util::Error::New(fmt::format("png: {}: {}", step, spng_strerror(rc)));
}

// How the decoder asks libspng for the pixels of one PNG.
struct Plan {
  PixelLayout layout;  // what the decoded rows hold
  int format;          // spng_format for those rows
  int flags;           // spng_decode_flags
};

Plan choosePlan(const spng_ihdr& ihdr, bool hasTrns, bool keepPalette) {
  const bool deep = ihdr.bit_depth == 16;
  const Plan rgba = deep ? Plan{PixelLayout::kRGBA16, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS}
                         : Plan{PixelLayout::kRGBA8, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS};
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_INDEXED:
      return keepPalette ? Plan{PixelLayout::kPalette8, SPNG_FMT_PNG, 0} : rgba;
    case SPNG_COLOR_TYPE_GRAYSCALE:
      if (hasTrns) return rgba;
      return deep ? Plan{PixelLayout::kGrey16, SPNG_FMT_PNG, 0} : Plan{PixelLayout::kGrey8, SPNG_FMT_G8, 0};
    case SPNG_COLOR_TYPE_TRUECOLOR:
      if (hasTrns) return rgba;
      return deep ? Plan{PixelLayout::kRGB16, SPNG_FMT_PNG, 0} : Plan{PixelLayout::kRGB8, SPNG_FMT_RGB8, 0};
    default:  // grey + alpha, RGBA
      return rgba;
  }
}

// decodeRows decodes every row into `base`, row r at base + r × rowBytes;
// for an interlaced image each row is visited once per pass.
util::Error decodeRows(spng_ctx* ctx, const InputFile& file, std::uint8_t* base, std::size_t rowBytes) {
  for (;;) {
    spng_row_info info{};
    int rc = spng_get_row_info(ctx, &info);
    if (rc == SPNG_EOI) return {};
    if (rc != 0) return failure(file, "decode row", rc);
    rc = spng_decode_row(ctx, base + std::size_t{info.row_num} * rowBytes, rowBytes);
    if (rc == SPNG_EOI) return {};
    if (rc != 0) return failure(file, "decode row", rc);
  }
}

// unpackPalette turns packed indices (1, 2, 4 or 8 bits, leftmost pixel in
// the high bits) into one byte per pixel.
void unpackIndices(const std::uint8_t* packed, std::uint8_t* out, std::uint32_t width, int depth) {
  if (depth == 8) {
    std::copy(packed, packed + width, out);
    return;
  }
  const unsigned mask = (1u << depth) - 1;
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::size_t bit = std::size_t{x} * static_cast<std::size_t>(depth);
    const unsigned shift = 8 - static_cast<unsigned>(depth) - static_cast<unsigned>(bit % 8);
    out[x] = static_cast<std::uint8_t>((packed[bit / 8] >> shift) & mask);
  }
}

util::Result<Image> decodePalette(spng_ctx* ctx, const InputFile& file, const spng_ihdr& ihdr,
                                  const spng_trns* trns, std::size_t packedBytes) {
  spng_plte plte{};
  if (int rc = spng_get_plte(ctx, &plte); rc != 0) return failure(file, "read palette", rc);
  const std::size_t packedRow = packedBytes / ihdr.height;
  // Zeroed: interlaced passes of packed pixels are merged into their rows
  // bit by bit, over whatever the buffer held.
  auto packed = std::make_unique<std::uint8_t[]>(packedBytes);
  if (util::Error err = decodeRows(ctx, file, packed.get(), packedRow)) return err;

  Image image(ihdr.width, ihdr.height, PixelLayout::kPalette8);
  unsigned highest = 0;
  for (std::uint32_t y = 0; y < ihdr.height; ++y) {
    std::uint8_t* row = image.Row(y);
    unpackIndices(packed.get() + y * packedRow, row, ihdr.width, ihdr.bit_depth);
    for (std::uint32_t x = 0; x < ihdr.width; ++x) highest = std::max<unsigned>(highest, row[x]);
  }
  // Indices past the palette's end show as opaque black, as the library
  // treats them when it expands a palette; listing them keeps every index
  // valid for the encoder.
  std::vector<PaletteColor> palette(std::max<std::size_t>(plte.n_entries, highest + 1));
  for (std::uint32_t i = 0; i < plte.n_entries; ++i) {
    palette[i] = {plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue, 255};
  }
  if (trns != nullptr) {
    for (std::uint32_t i = 0; i < trns->n_type3_entries && i < palette.size(); ++i) palette[i].A = trns->type3_alpha[i];
  }
  image.SetPalette(std::move(palette));
  return image;
}

// Adam7: the seven passes of an interlaced PNG, numbered from 0 as libspng
// numbers them. Pass p holds the pixels at x = kPassX[p] + k·kPassDX[p] of
// the rows y = kPassY[p] + k·kPassDY[p].
constexpr std::uint32_t kPassX[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr std::uint32_t kPassDX[7] = {8, 8, 4, 4, 2, 2, 1};

// Passes 0, 0–2, 0–4 and 0–6 give every pixel of a grid of step 8, 4, 2 and
// 1 in both directions: a copy of the image reduced 8, 4, 2 or 1 times.
int passesForStep(std::uint32_t step) { return step == 8 ? 1 : step == 4 ? 3 : step == 2 ? 5 : 7; }

std::uint32_t ceilDiv(std::uint32_t a, std::uint32_t b) { return (a + b - 1) / b; }

// interlacedStep is the largest grid step whose reduced image is still at
// least twice the target on both axes, so the scaler keeps a real reduction
// to filter with; 1 when none is.
std::uint32_t interlacedStep(Size source, Size target) {
  for (const std::uint32_t step : {8u, 4u, 2u}) {
    if (std::uint64_t{ceilDiv(source.Width, step)} >= 2ull * target.Width &&
        std::uint64_t{ceilDiv(source.Height, step)} >= 2ull * target.Height) {
      return step;
    }
  }
  return 1;
}

// Most an interlaced image may hold in memory while it is reduced: the
// reduced copy of the passes that are read. The step rule keeps a reduced
// copy within a few times the target's size, so this is never reached by a
// picture that the limits of the header let through; it guards the rule.
constexpr std::size_t kInterlacedBudget = 48u << 20;

// decodeInterlaced makes the scaled image of an interlaced PNG without
// holding the whole picture: only the passes that make up a grid of step s
// (interlacedStep) are decoded, and their pixels on the grid form a copy of
// the image reduced s times, which the scaler reduces the rest of the way.
// With step 8 the one pass needed arrives in row order and goes straight to
// the scaler; otherwise the passes interleave rows, so the reduced copy is
// gathered first. The rest of the file is not read.
util::Result<Image> decodeInterlaced(spng_ctx* ctx, const InputFile& file, Size size, Size target, const Plan& plan,
                                     PixelLayout out, std::size_t rowBytes) {
  const std::uint32_t step = interlacedStep(size, target);
  const int passes = passesForStep(step);
  const Size reduced{ceilDiv(size.Width, step), ceilDiv(size.Height, step)};
  const std::size_t pixelBytes = rowBytes / size.Width;
  const std::size_t reducedRowBytes = std::size_t{reduced.Width} * pixelBytes;
  const bool streamed = passes == 1;
  if (!streamed && reducedRowBytes * reduced.Height > kInterlacedBudget) {
    return util::Error::New(fmt::format("png: interlaced image too large for a thumbnail ({}x{})", size.Width, size.Height));
  }

  Resampler resampler(reduced, target, plan.layout, out);
  if (resampler.RowBytes() != reducedRowBytes) throw std::logic_error("DecodePNG: row length differs from the library's");
  auto row = std::make_unique_for_overwrite<std::uint8_t[]>(rowBytes);
  std::unique_ptr<std::uint8_t[]> gathered;
  if (!streamed) gathered = std::make_unique<std::uint8_t[]>(reducedRowBytes * reduced.Height);
  std::vector<std::uint8_t> streamedRow(streamed ? reducedRowBytes : 0);

  for (;;) {
    spng_row_info info{};
    int rc = spng_get_row_info(ctx, &info);
    if (rc == SPNG_EOI || (rc == 0 && info.pass >= passes)) break;
    if (rc != 0) return failure(file, "decode row", rc);
    rc = spng_decode_row(ctx, row.get(), rowBytes);
    if (rc != 0 && rc != SPNG_EOI) return failure(file, "decode row", rc);
    if (info.row_num % step == 0) {
      // Only the pixels of this pass are fresh in `row`; the others are
      // left from earlier rows.
      std::uint8_t* dest = streamed ? streamedRow.data() : gathered.get() + std::size_t{info.row_num / step} * reducedRowBytes;
      const auto p = static_cast<std::size_t>(info.pass);
      for (std::uint32_t x = kPassX[p]; x < size.Width; x += kPassDX[p]) {
        if (x % step == 0) std::memcpy(dest + std::size_t{x / step} * pixelBytes, row.get() + std::size_t{x} * pixelBytes, pixelBytes);
      }
      if (streamed) resampler.PushRow(dest);
    }
    if (rc == SPNG_EOI) break;
  }
  if (!streamed) {
    for (std::uint32_t y = 0; y < reduced.Height; ++y) resampler.PushRow(gathered.get() + std::size_t{y} * reducedRowBytes);
  }
  if (!resampler.Done()) return util::Error::New("png: decode row: the passes ended early");
  return resampler.TakeResult();
}

}  // namespace

util::Result<Image> DecodePNG(InputFile& file, const DecodeOptions& options) {
  Context ctx(spng_ctx_new(0));
  if (!ctx) return util::Error::New("png: out of memory");
  spng_set_image_limits(ctx.get(), kMaxImageSide, kMaxImageSide);
  spng_set_chunk_limits(ctx.get(), kChunkSizeLimit, kChunkCacheLimit);
  if (int rc = spng_set_png_stream(ctx.get(), readStream, &file); rc != 0) return failure(file, "open", rc);

  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) return failure(file, "read header", rc);
  const Size size{ihdr.width, ihdr.height};
  if (std::uint64_t{size.Width} * size.Height > kMaxImagePixels) {
    return util::Error::New(fmt::format("png: image too large ({}x{})", size.Width, size.Height));
  }
  spng_trns trns{};
  const int trnsRc = spng_get_trns(ctx.get(), &trns);
  if (trnsRc != 0 && trnsRc != SPNG_ECHUNKAVAIL) return failure(file, "read tRNS", trnsRc);
  const bool hasTrns = trnsRc == 0;

  const Size target = options.Fit ? options.Fit(size) : size;
  const bool scaled = target != size;
  const Plan plan = choosePlan(ihdr, hasTrns, !scaled);

  std::size_t imageBytes = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), plan.format, &imageBytes); rc != 0) {
    return failure(file, "read header", rc);
  }
  const std::size_t rowBytes = imageBytes / size.Height;
  if (int rc = spng_decode_image(ctx.get(), nullptr, 0, plan.format, plan.flags | SPNG_DECODE_PROGRESSIVE); rc != 0) {
    return failure(file, "decode image", rc);
  }

  if (!scaled) {
    if (plan.layout == PixelLayout::kPalette8) {
      return decodePalette(ctx.get(), file, ihdr, hasTrns ? &trns : nullptr, imageBytes);
    }
    Image image(size.Width, size.Height, plan.layout);
    if (image.RowBytes() != rowBytes) throw std::logic_error("DecodePNG: row length differs from the library's");
    if (util::Error err = decodeRows(ctx.get(), file, image.Row(0), rowBytes)) return err;
    return image;
  }

  const PixelLayout out = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED ? PixelLayout::kRGBA16 : plan.layout;
  if (ihdr.interlace_method != SPNG_INTERLACE_NONE) {
    return decodeInterlaced(ctx.get(), file, size, target, plan, out, rowBytes);
  }

  Resampler resampler(size, target, plan.layout, out);
  if (resampler.RowBytes() != rowBytes) throw std::logic_error("DecodePNG: row length differs from the library's");
  RowPipeline pipeline(resampler, std::uint64_t{size.Width} * size.Height >= options.ThreadedFromPixels);
  std::uint32_t y = 0;
  while (y < size.Height) {
    const auto band = pipeline.Acquire();
    std::size_t n = 0;
    for (; n < band.size() && y < size.Height; ++n, ++y) {
      const int rc = spng_decode_row(ctx.get(), band[n], rowBytes);
      if (rc != 0 && !(rc == SPNG_EOI && y + 1 == size.Height)) return failure(file, "decode row", rc);
    }
    pipeline.Submit(n);
  }
  pipeline.Finish();
  return resampler.TakeResult();
}

}  // namespace img
