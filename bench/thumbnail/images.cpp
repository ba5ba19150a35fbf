/*
 * Builds synthetic photo-like images and writes them to a file one row at a time, as a JPEG
 * through libjpeg or a PNG through libspng. A Scene sums a per-column and a per-row wave table for
 * each channel and adds xorshift noise. WriteTestImage makes one Scene and passes it to the JPEG
 * or PNG writer by kind. For JPEG, libjpeg errors go through writerExit, which formats the message
 * and longjmps back into writeJPEGRows; writeJPEG then destroys the compressor and closes the file
 * either way. Both writers return an empty string on success, or an error text.
 */
#include "images.hpp"

#include <spng.h>

#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

namespace bench {

namespace {

// Scene: a few broad waves per channel plus per-pixel noise of a few levels,
// which is what keeps photos from compressing well. Values are 0..1.
class Scene {
 public:
  // Precomputes one value per column and one per row for each of 4 channels, so memory grows with
  // width + height rather than width × height, and At needs only two lookups plus noise.
  Scene(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {
    for (int c = 0; c < 4; ++c) {
      cols_[c].resize(width);
      rows_[c].resize(height);
      for (std::uint32_t x = 0; x < width; ++x) {
        cols_[c][x] = 0.3 * std::sin(x * (0.0021 + 0.0007 * c) + c) + 0.15 * std::sin(x * 0.013 + 2 * c);
      }
      for (std::uint32_t y = 0; y < height; ++y) {
        rows_[c][y] = 0.25 * std::cos(y * (0.0017 + 0.0005 * c) + 3 * c) + 0.1 * std::sin(y * 0.011 + c);
      }
    }
  }

  // Value of channel c at (x, y), with noise of about ±`noise` of full scale.
  double At(std::uint32_t x, std::uint32_t y, int c, double noise) {
    // Xorshift step on state_, shared by every call and channel, so the noise depends on call
    // order; since state_ starts at a fixed seed, the same traversal always gives the same image.
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    // The low 16 bits map linearly onto [-noise, +noise]: with noise 0.02, 0 gives -0.02 and 65535
    // gives +0.02.
    const double n = (static_cast<double>(state_ & 0xFFFF) / 65535.0 - 0.5) * 2 * noise;
    // Column waves reach ±0.45 and row waves ±0.35, so 0.5 plus both can run from -0.3 to 1.3
    // before noise; the clamp keeps the result inside 0..1.
    return std::clamp(0.5 + cols_[c][x] + rows_[c][y] + n, 0.0, 1.0);
  }

  std::uint32_t Width() const { return width_; }
  std::uint32_t Height() const { return height_; }

 private:
  std::uint32_t width_, height_;
  std::vector<double> cols_[4], rows_[4];
  std::uint32_t state_ = 2463534242u;
};

struct JPEGWriter {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX]{};
  FILE* file = nullptr;
};

// Reaches the JPEGWriter through client_data, which writeJPEG sets before any libjpeg call that
// can fail.
void writerExit(j_common_ptr cinfo) {
  auto* w = static_cast<JPEGWriter*>(cinfo->client_data);
  (*cinfo->err->format_message)(cinfo, w->message);
  std::longjmp(w->jump, 1);
}

// Only trivial locals: a libjpeg error longjmps back here.
bool writeJPEGRows(JPEGWriter* w, Scene* scene, std::uint8_t* row) {
  // setjmp returns nonzero when writerExit jumps back, so a libjpeg error in any call below,
  // creation included, makes this return false.
  if (setjmp(w->jump)) return false;
  jpeg_create_compress(&w->c);
  jpeg_stdio_dest(&w->c, w->file);
  w->c.image_width = scene->Width();
  w->c.image_height = scene->Height();
  w->c.input_components = 3;
  w->c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&w->c);
  jpeg_set_quality(&w->c, 92, TRUE);
  jpeg_start_compress(&w->c, TRUE);
  while (w->c.next_scanline < w->c.image_height) {
    const std::uint32_t y = w->c.next_scanline;
    for (std::uint32_t x = 0; x < scene->Width(); ++x) {
      // Adding 0.5 rounds to nearest: 0.5 × 255 + 0.5 = 128.
      for (int c = 0; c < 3; ++c) row[3 * x + static_cast<std::uint32_t>(c)] =
          static_cast<std::uint8_t>(scene->At(x, y, c, 0.02) * 255 + 0.5);
    }
    // One scanline per call; next_scanline advances by the rows libjpeg accepted, which drives the
    // loop.
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(&w->c, rows, 1);
  }
  jpeg_finish_compress(&w->c);
  return true;
}

std::string writeJPEG(Scene& scene, const std::string& path) {
  auto w = std::make_unique<JPEGWriter>();
  w->file = std::fopen(path.c_str(), "wb");
  if (!w->file) return "cannot create " + path;
  w->c.err = jpeg_std_error(&w->err);
  w->err.error_exit = writerExit;
  w->c.client_data = w.get();
  std::vector<std::uint8_t> row(std::size_t{scene.Width()} * 3);
  const bool ok = writeJPEGRows(w.get(), &scene, row.data());
  // Runs on both paths, including after a longjmp, before the file is closed.
  jpeg_destroy_compress(&w->c);
  const bool closed = std::fclose(w->file) == 0;
  // A libjpeg error is reported in preference to a failed close.
  if (!ok) return std::string("libjpeg: ") + w->message;
  return closed ? "" : "cannot write " + path;
}

std::string writePNG(Scene& scene, Kind kind, const std::string& path) {
  struct Free {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
  };
  struct Close {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<FILE, Close> file(std::fopen(path.c_str(), "wb"));
  if (!file) return "cannot create " + path;
  std::unique_ptr<spng_ctx, Free> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  spng_ihdr ihdr{};
  ihdr.width = scene.Width();
  ihdr.height = scene.Height();
  ihdr.bit_depth = kind == Kind::kRGB16 ? 16 : 8;
  ihdr.color_type = kind == Kind::kRGBA8 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  const int channels = kind == Kind::kRGBA8 ? 4 : 3;
  const int bytes = kind == Kind::kRGB16 ? 2 : 1;
  int rc = spng_set_png_file(ctx.get(), file.get());
  if (rc == 0) rc = spng_set_ihdr(ctx.get(), &ihdr);
  // With a null buffer and SPNG_ENCODE_PROGRESSIVE, the pixels are supplied afterwards, row by
  // row, through spng_encode_row.
  if (rc == 0) rc = spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  // Bytes per row: for RGB16 at width 3000 that is 3000 × 3 × 2 = 18000.
  std::vector<std::uint8_t> row(std::size_t{scene.Width()} * static_cast<std::size_t>(channels * bytes));
  for (std::uint32_t y = 0; rc == 0 && y < scene.Height(); ++y) {
    for (std::uint32_t x = 0; x < scene.Width(); ++x) {
      for (int c = 0; c < channels; ++c) {
        const std::size_t i = std::size_t{x} * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c);
        // Alpha: a broad smooth mask, partly transparent, without noise.
        const double v = c == 3 ? scene.At(x, y, c, 0.0) : scene.At(x, y, c, 0.02);
        if (bytes == 2) {
          const auto s = static_cast<std::uint16_t>(v * 65535 + 0.5);
          std::memcpy(row.data() + 2 * i, &s, 2);
        } else {
          row[i] = static_cast<std::uint8_t>(v * 255 + 0.5);
        }
      }
    }
    rc = spng_encode_row(ctx.get(), row.data(), row.size());
    // SPNG_EOI after the last row counts as success; any other nonzero code ends the loop and is
    // reported.
    if (rc == SPNG_EOI) rc = 0;
  }
  if (rc != 0) return std::string("libspng: ") + spng_strerror(rc);
  return "";
}

}  // namespace

// A fresh Scene per call restarts the noise at the same seed, so equal arguments give equal
// pixels.
std::string WriteTestImage(Kind kind, std::uint32_t width, std::uint32_t height, const std::string& path) {
  Scene scene(width, height);
  return kind == Kind::kJPEG ? writeJPEG(scene, path) : writePNG(scene, kind, path);
}

}  // namespace bench
