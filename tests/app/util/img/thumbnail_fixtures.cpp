/*
 * Builds test images in code and turns them into encoded bytes. Pattern generators fill img::Image
 * buffers sample by sample. RawPNG and JPEG descriptions are written with libspng and libjpeg into
 * in-memory strings. Readers pull back what tests check: IHDR fields, chunk presence, single
 * samples and pixel equality. A test usually makes a pattern, encodes it with EncodePNG,
 * EncodeRawPNG (often after AsRawPNG) or EncodeJPEG, and hands the bytes to Thumbnail. Thumbnail
 * writes them to a temporary file for img::MakeThumbnail. The encoders throw std::runtime_error on
 * inconsistent descriptions or library failures, and no state is kept between calls.
 */
#include "thumbnail_fixtures.hpp"

#include <spng.h>

#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "app/util/img/png_encode.hpp"
#include "app/util/img/thumbnail.hpp"
#include "support/temp_dir.hpp"

namespace fixtures {

using img::Image;
using img::PixelLayout;

namespace {

// The index counts samples, not bytes, so the same index serves the 8-bit row and the 16-bit view
// of it. For example, RGB16 with x=2 and c=1 gives index 7. The cast truncates v to the sample
// width.
void putSample(Image& image, std::uint32_t x, std::uint32_t y, int c, std::uint32_t v) {
  const int channels = img::Channels(image.Layout());
  const std::size_t i = std::size_t{x} * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c);
  if (img::BytesPerSample(image.Layout()) == 2) {
    image.Row16(y)[i] = static_cast<std::uint16_t>(v);
  } else {
    image.Row(y)[i] = static_cast<std::uint8_t>(v);
  }
}

// Maps a PNG colour type to samples per pixel. Grey (0), palette (3) and any unknown type fall to
// the default of 1.
int pngChannels(int colorType) {
  switch (colorType) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}

}  // namespace

Image Gradient(std::uint32_t width, std::uint32_t height, PixelLayout layout, int colours) {
  Image image(width, height, layout);
  if (layout == PixelLayout::kPalette8) {
    std::vector<img::PaletteColor> palette(static_cast<std::size_t>(colours));
    for (int i = 0; i < colours; ++i) {
      // Red rises across the palette and green falls. Blue is (i*37)%256. Alpha is 255 on every
      // third index and i*255/colours otherwise. std::max keeps a one-colour palette from dividing
      // by zero. Worked case, colours=5 and i=2: R=510/4=127, G=128, B=74, A=510/5=102.
      palette[static_cast<std::size_t>(i)] = {static_cast<std::uint8_t>(i * 255 / std::max(1, colours - 1)),
                                              static_cast<std::uint8_t>(255 - i * 255 / std::max(1, colours - 1)),
                                              static_cast<std::uint8_t>((i * 37) % 256),
                                              static_cast<std::uint8_t>(i % 3 == 0 ? 255 : i * 255 / colours)};
    }
    image.SetPalette(std::move(palette));
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        // The index steps once every three columns and once per row, wrapping at colours. With 16
        // colours, row 0 reads 0,0,0,1,1,1,… and row 1 starts at 1.
        image.Row(y)[x] = static_cast<std::uint8_t>((x / 3 + y) % static_cast<std::uint32_t>(colours));
      }
    }
    return image;
  }
  // The largest sample value, so each ramp spans the whole range of the layout.
  const double full = img::BytesPerSample(layout) == 2 ? 65535.0 : 255.0;
  const int channels = img::Channels(layout);
  for (std::uint32_t y = 0; y < height; ++y) {
    // A single row or column has no ramp, so it takes the midpoint 0.5 instead of dividing by
    // zero.
    const double v = height > 1 ? static_cast<double>(y) / (height - 1) : 0.5;
    for (std::uint32_t x = 0; x < width; ++x) {
      const double u = width > 1 ? static_cast<double>(x) / (width - 1) : 0.5;
      // Channel c takes values[c]. A one-channel image gets the diagonal (u+v)/2. The fourth value
      // runs from 1.0 at the left to 0.25 at the right, so alpha never reaches zero.
      const double values[4] = {channels == 1 ? (u + v) / 2 : u, v, (u + (1 - v)) / 2, 0.25 + 0.75 * (1 - u)};
      for (int c = 0; c < channels; ++c) {
        // Adding 0.5 rounds to the nearest value. For example, u=0.5 in an 8-bit layout gives
        // 127.5+0.5, which is stored as 128.
        putSample(image, x, y, c, static_cast<std::uint32_t>(values[c] * full + 0.5));
      }
    }
  }
  return image;
}

Image Uniform(std::uint32_t width, std::uint32_t height, PixelLayout layout, std::vector<std::uint16_t> samples) {
  Image image(width, height, layout);
  if (layout == PixelLayout::kPalette8) {
    // Missing values are padded with 255, so a three-value list gives an opaque colour. Values
    // past the fourth are dropped.
    samples.resize(4, 255);
    image.SetPalette({{static_cast<std::uint8_t>(samples[0]), static_cast<std::uint8_t>(samples[1]),
                       static_cast<std::uint8_t>(samples[2]), static_cast<std::uint8_t>(samples[3])}});
    return image;  // every index is already 0
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // samples is indexed by channel, so it needs at least Channels(layout) entries.
      for (int c = 0; c < img::Channels(layout); ++c) putSample(image, x, y, c, samples[static_cast<std::size_t>(c)]);
    }
  }
  return image;
}

std::size_t RawPNG::RowBytes() const {
  // Bits per row, rounded up to whole bytes. A 13-pixel palette row at depth 4 gives (52+7)/8 = 7
  // bytes. A 20-pixel RGBA16 row gives 1280/8 = 160 bytes.
  return (std::size_t{Width} * static_cast<std::size_t>(pngChannels(ColorType) * BitDepth) + 7) / 8;
}

std::string EncodeRawPNG(const RawPNG& png) {
  struct Free {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
  };
  // The unique_ptr frees the context on every path, including when check throws midway.
  std::unique_ptr<spng_ctx, Free> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  // Turns any nonzero libspng code into an exception that names the failing step.
  auto check = [](int rc, const char* what) {
    if (rc != 0) throw std::runtime_error(std::string("fixture PNG: ") + what + ": " + spng_strerror(rc));
  };
  // The encoded file is collected in memory and fetched with spng_get_png_buffer after the
  // finalizing encode.
  check(spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1), "buffer");
  spng_ihdr ihdr{};
  ihdr.width = png.Width;
  ihdr.height = png.Height;
  ihdr.bit_depth = static_cast<std::uint8_t>(png.BitDepth);
  ihdr.color_type = static_cast<std::uint8_t>(png.ColorType);
  ihdr.interlace_method = png.Interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
  check(spng_set_ihdr(ctx.get(), &ihdr), "ihdr");
  spng_trns trns{};
  // Palette colours go to PLTE with alpha fixed at 255 there. The real alphas go to tRNS.
  if (png.ColorType == 3) {
    spng_plte plte{};
    plte.n_entries = static_cast<std::uint32_t>(png.Palette.size());
    for (std::size_t i = 0; i < png.Palette.size(); ++i) {
      plte.entries[i] = {png.Palette[i].R, png.Palette[i].G, png.Palette[i].B, 255};
      trns.type3_alpha[i] = png.Palette[i].A;
      // Ends as one past the last non-opaque entry, so trailing opaque entries are left out.
      // Alphas {255,10,255,255} give 2.
      if (png.Palette[i].A != 255) trns.n_type3_entries = static_cast<std::uint32_t>(i + 1);
    }
    check(spng_set_plte(ctx.get(), &plte), "plte");
    // tRNS is only written when at least one entry is not opaque.
    if (trns.n_type3_entries > 0) check(spng_set_trns(ctx.get(), &trns), "trns");
  } else if (png.HasTrns) {
    // Both the grey key and the RGB key are filled, so the same code serves colour types 0 and 2.
    trns.gray = png.TrnsKey[0];
    trns.red = png.TrnsKey[0];
    trns.green = png.TrnsKey[1];
    trns.blue = png.TrnsKey[2];
    check(spng_set_trns(ctx.get(), &trns), "trns");
  }
  // Rows must match the header exactly. libspng would otherwise read past the data or encode a
  // short image.
  if (png.Rows.size() != png.RowBytes() * png.Height) throw std::runtime_error("fixture PNG: wrong row data size");
  check(spng_encode_image(ctx.get(), png.Rows.data(), png.Rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), "encode");
  std::size_t size = 0;
  int rc = 0;
  // The buffer becomes the caller's, so it is freed with std::free once copied into the string.
  void* buf = spng_get_png_buffer(ctx.get(), &size, &rc);
  check(rc, "buffer");
  std::string out(static_cast<const char*>(buf), size);
  std::free(buf);
  return out;
}

RawPNG AsRawPNG(const Image& image, bool interlaced) {
  RawPNG png;
  png.Width = image.Width();
  png.Height = image.Height();
  // Bytes per sample gives the bit depth: 8 or 16.
  png.BitDepth = 8 * img::BytesPerSample(image.Layout());
  png.Interlaced = interlaced;
  // The channel count picks the colour type: 1 is grey, 3 is RGB, and anything else is written as
  // RGBA.
  switch (img::Channels(image.Layout())) {
    case 1: png.ColorType = 0; break;
    case 3: png.ColorType = 2; break;
    default: png.ColorType = 6; break;
  }
  for (std::uint32_t y = 0; y < image.Height(); ++y) {
    // Rows are copied byte for byte, so 16-bit samples keep the host byte order that RawPNG
    // expects at depth 16.
    png.Rows.insert(png.Rows.end(), image.Row(y), image.Row(y) + image.RowBytes());
  }
  return png;
}

namespace {

// Holds libjpeg's compressor, its error manager, the jump target for errors and the memory
// destination. EncodeJPEG keeps it on the heap so the client_data pointer to it stays valid.
struct JPEGWriter {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  std::jmp_buf jump{};
  unsigned char* out = nullptr;
  unsigned long size = 0;
};

// Replaces libjpeg's error_exit, which would end the process. It jumps back to the setjmp in
// writeJPEG, so client_data must point at the JPEGWriter.
void writerExit(j_common_ptr cinfo) { std::longjmp(static_cast<JPEGWriter*>(cinfo->client_data)->jump, 1); }
// Discards libjpeg's messages, so warnings never reach standard error.
void writerQuiet(j_common_ptr) {}

// The only function here that calls setjmp; its locals are trivial.
bool writeJPEG(JPEGWriter* w, const JPEG* j) {
  // A nonzero return means writerExit jumped back after a libjpeg error. The partial state is left
  // for EncodeJPEG to destroy.
  if (setjmp(w->jump)) return false;
  jpeg_create_compress(&w->c);
  // libjpeg grows a buffer into w->out and w->size. EncodeJPEG frees it.
  jpeg_mem_dest(&w->c, &w->out, &w->size);
  w->c.image_width = j->Width;
  w->c.image_height = j->Height;
  w->c.input_components = j->Components;
  w->c.in_color_space = j->Components == 1 ? JCS_GRAYSCALE : j->Components == 3 ? JCS_RGB : JCS_CMYK;
  // jpeg_set_defaults reads in_color_space, so it must follow the colour-space line. Quality and
  // the CMYK options then override the defaults.
  jpeg_set_defaults(&w->c);
  jpeg_set_quality(&w->c, j->Quality, TRUE);
  // With YCCK, libjpeg converts the CMYK input while compressing.
  if (j->Components == 4 && j->YCCK) jpeg_set_colorspace(&w->c, JCS_YCCK);
  if (j->Components == 4) w->c.write_Adobe_marker = j->AdobeMarker ? TRUE : FALSE;
  if (j->Progressive) jpeg_simple_progression(&w->c);
  jpeg_start_compress(&w->c, TRUE);
  const std::size_t stride = std::size_t{j->Width} * static_cast<std::size_t>(j->Components);
  while (w->c.next_scanline < w->c.image_height) {
    // Each row is found from next_scanline, so one scanline is written per call until the image
    // height is reached.
    JSAMPROW row = const_cast<JSAMPROW>(j->Pixels.data() + w->c.next_scanline * stride);
    jpeg_write_scanlines(&w->c, &row, 1);
  }
  jpeg_finish_compress(&w->c);
  return true;
}

}  // namespace

std::string EncodeJPEG(const JPEG& jpeg) {
  // The pixel count is checked before libjpeg sees the buffer, which it reads stride by stride.
  if (jpeg.Pixels.size() != std::size_t{jpeg.Width} * jpeg.Height * static_cast<std::size_t>(jpeg.Components)) {
    throw std::runtime_error("fixture JPEG: wrong pixel data size");
  }
  auto w = std::make_unique<JPEGWriter>();
  // The error manager is installed before jpeg_create_compress runs in writeJPEG, so an error at
  // any step goes to writerExit.
  w->c.err = jpeg_std_error(&w->err);
  w->err.error_exit = writerExit;
  w->err.output_message = writerQuiet;
  w->c.client_data = w.get();
  const bool ok = writeJPEG(w.get(), &jpeg);
  // A failed encode yields an empty string and no partial output.
  std::string out = ok ? std::string(reinterpret_cast<const char*>(w->out), w->size) : std::string();
  // The compressor is destroyed and the buffer freed on both paths before any throw, so a failure
  // leaves nothing allocated.
  jpeg_destroy_compress(&w->c);
  std::free(w->out);
  if (!ok) throw std::runtime_error("fixture JPEG: libjpeg failed");
  return out;
}

JPEG PhotoJPEG(std::uint32_t width, std::uint32_t height, int components) {
  JPEG j;
  j.Width = width;
  j.Height = height;
  j.Components = components;
  j.Pixels.resize(std::size_t{width} * height * static_cast<std::size_t>(components));
  // A fixed seed gives identical pixels on every call. This lets baseline and progressive
  // encodings of the same description be compared.
  std::uint32_t seed = 12345;
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < components; ++c) {
        seed = seed * 1664525u + 1013904223u;
        // The top four bits of the linear congruential state minus 8 give noise in −8..7.
        const int noise = static_cast<int>(seed >> 28) - 8;
        // A horizontal ramp to 200, a vertical one to 50 and 40 per component, taken modulo 256.
        // For width 200, x=100, y=0 and c=1, the base is 100+0+40=140. std::max guards a zero
        // width or height.
        const int base = static_cast<int>((x * 200 / std::max(1u, width) + y * 50 / std::max(1u, height) +
                                           static_cast<std::uint32_t>(c) * 40) %
                                          256);
        j.Pixels[i++] = static_cast<std::uint8_t>(std::clamp(base + noise, 0, 255));
      }
    }
  }
  return j;
}

std::string EncodePNG(const Image& image) {
  auto bytes = img::PNGImageToBytes(image);
  if (!bytes.Ok()) throw std::runtime_error("fixture: " + bytes.Err().Message());
  return std::string(bytes.Value().begin(), bytes.Value().end());
}

util::Result<Image> Thumbnail(const std::string& bytes, const std::string& name) {
  testing_support::TempDir dir;
  // The file sits in a fresh temporary directory under the given name, so tests can give it an
  // extension that disagrees with its content.
  const std::string path = dir / name;
  testing_support::WriteFile(path, bytes);
  return img::MakeThumbnail(path);
}

bool SamePixels(const Image& a, const Image& b, std::string* why) {
  // Records the reason only when why is not null. It always returns false, so each check below is
  // a single return.
  auto say = [why](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  if (a.Dimensions() != b.Dimensions()) {
    return say("sizes " + std::to_string(a.Width()) + "x" + std::to_string(a.Height()) + " and " +
               std::to_string(b.Width()) + "x" + std::to_string(b.Height()));
  }
  if (a.Layout() != b.Layout()) return say(std::string("layouts ") + img::Name(a.Layout()) + " and " + img::Name(b.Layout()));
  if (a.Palette() != b.Palette()) return say("palettes differ");
  for (std::uint32_t y = 0; y < a.Height(); ++y) {
    // Size, layout and palette are checked first, then rows by memcmp over RowBytes. The first
    // differing row is reported.
    if (std::memcmp(a.Row(y), b.Row(y), a.RowBytes()) != 0) return say("row " + std::to_string(y) + " differs");
  }
  return true;
}

PNGHeader ReadPNGHeader(const std::string& png) {
  PNGHeader h;
  // 33 bytes is the signature plus the whole IHDR chunk (8+4+4+13+4). Anything shorter gives the
  // all-zero header.
  if (png.size() < 33) return h;
  auto u32 = [&png](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 3]));
  };
  // Relies on IHDR being the first chunk: width at 16, height at 20, then depth, colour type and
  // the interlace byte at 24, 25 and 28.
  h.Width = u32(16);
  h.Height = u32(20);
  h.BitDepth = static_cast<unsigned char>(png[24]);
  h.ColorType = static_cast<unsigned char>(png[25]);
  h.Interlaced = png[28] != 0;
  return h;
}

bool HasChunk(const std::string& png, const char type[4]) {
  // Starts past the 8-byte signature and stops once fewer than 8 bytes remain for a length and
  // type.
  std::size_t at = 8;
  while (at + 8 <= png.size()) {
    const std::uint32_t length = static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])) << 24 |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16 |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8 |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 3]));
    if (std::memcmp(png.data() + at + 4, type, 4) == 0) return true;
    // Each chunk is length, type, data and CRC, so the next one begins 12 bytes past the data.
    // CRCs are not checked.
    at += 12 + std::size_t{length};
  }
  return false;
}

std::uint32_t Sample(const Image& image, std::uint32_t x, std::uint32_t y, int c) {
  const std::size_t i =
      std::size_t{x} * static_cast<std::size_t>(img::Channels(image.Layout())) + static_cast<std::size_t>(c);
  // Reads back what putSample writes, using the same sample index.
  return img::BytesPerSample(image.Layout()) == 2 ? image.Row16(y)[i] : image.Row(y)[i];
}

}  // namespace fixtures
