#include "app/util/img/jpeg_decode.hpp"

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "app/util/img/orientation.hpp"
#include "app/util/img/resample.hpp"
#include "app/util/img/row_pipeline.hpp"

namespace img {

namespace {

// Memory libjpeg may take for whole-image buffers (a progressive JPEG keeps
// all its coefficients); past it decoding fails instead of swapping.
constexpr long kMemoryLimit = 1l << 30;
// A progressive JPEG of thousands of tiny scans costs a full pass each; real
// ones have about ten.
constexpr int kMaxScans = 500;
constexpr std::size_t kReadBufferSize = 64 * 1024;

// Decoder: everything libjpeg touches, in one block with a fixed address.
// libjpeg reports errors by calling error_exit, which longjmps to the jmp_buf
// set by the small functions below; those hold only trivial locals, so the
// jump skips no destructor.
struct Decoder {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errorManager{};
  jpeg_source_mgr source{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX]{};
  bool haveMessage = false;  // message was set by this code, not by libjpeg
  bool created = false;
  bool keepExif = false;  // save APP1 segments for the EXIF orientation
  InputFile* file = nullptr;
  std::uint8_t buffer[kReadBufferSize]{};
};

Decoder* decoderOf(j_common_ptr cinfo) { return static_cast<Decoder*>(cinfo->client_data); }

void errorExit(j_common_ptr cinfo) {
  Decoder* d = decoderOf(cinfo);
  if (!d->haveMessage) (*cinfo->err->format_message)(cinfo, d->message);
  std::longjmp(d->jump, 1);
}

// Warnings (corrupt data that libjpeg works around) are not printed.
void outputMessage(j_common_ptr) {}

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

// fillInput refills the source buffer from the file. The end of the file is
// an error here: libjpeg's own managers would pad the image with grey and only
// warn, which would hand a truncated photo out as a good one.
boolean fillInput(j_decompress_ptr cinfo) {
  Decoder* d = decoderOf(reinterpret_cast<j_common_ptr>(cinfo));
  const std::ptrdiff_t n = d->file->ReadSome(d->buffer, sizeof d->buffer);
  if (n <= 0) {
    cinfo->err->msg_code = JERR_INPUT_EOF;
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  }
  d->source.next_input_byte = d->buffer;
  d->source.bytes_in_buffer = static_cast<std::size_t>(n);
  return TRUE;
}

void skipInput(j_decompress_ptr cinfo, long count) {
  Decoder* d = decoderOf(reinterpret_cast<j_common_ptr>(cinfo));
  if (count <= 0) return;
  auto left = static_cast<std::size_t>(count);
  while (left > d->source.bytes_in_buffer) {
    left -= d->source.bytes_in_buffer;
    fillInput(cinfo);
  }
  d->source.next_input_byte += left;
  d->source.bytes_in_buffer -= left;
}

void checkScans(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  const auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (dinfo->input_scan_number > kMaxScans) {
    Decoder* d = decoderOf(cinfo);
    std::snprintf(d->message, sizeof d->message, "more than %d scans", kMaxScans);
    d->haveMessage = true;
    errorExit(cinfo);
  }
}

// The only functions that call setjmp. Each returns false after a libjpeg
// error, with the text in Decoder::message.
bool create(Decoder* d) {
  if (setjmp(d->jump)) return false;
  jpeg_create_decompress(&d->cinfo);
  d->created = true;
  return true;
}

bool readHeader(Decoder* d) {
  if (setjmp(d->jump)) return false;
  if (d->keepExif) jpeg_save_markers(&d->cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&d->cinfo, TRUE);
  return true;
}

bool startDecompress(Decoder* d) {
  if (setjmp(d->jump)) return false;
  jpeg_start_decompress(&d->cinfo);
  return true;
}

bool readRows(Decoder* d, JSAMPARRAY rows, JDIMENSION count, JDIMENSION* got) {
  if (setjmp(d->jump)) return false;
  *got = jpeg_read_scanlines(&d->cinfo, rows, count);
  return true;
}

struct DecoderDeleter {
  void operator()(Decoder* d) const noexcept {
    if (d->created) jpeg_destroy_decompress(&d->cinfo);
    delete d;
  }
};
using DecoderPtr = std::unique_ptr<Decoder, DecoderDeleter>;

// exifOrientation is the orientation of the first APP1 segment that holds
// EXIF data; 1 when there is none.
int exifOrientation(const jpeg_decompress_struct& cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker != JPEG_APP0 + 1 || m->data_length < 6 || std::memcmp(m->data, "Exif\0\0", 6) != 0) continue;
    return ExifOrientation({m->data, m->data_length});
  }
  return 1;
}

util::Error failure(const Decoder& d, std::string_view step) {
  if (util::Error readErr = d.file->LastError()) return readErr;
  return util::Error::New(fmt::format("jpeg: {}: {}", step, d.message));
}

// cmykToRGB converts one row of CMYK samples. Adobe applications store CMYK
// inverted (0 means full ink); with `inverted` the samples are read that way.
void cmykToRGB(const std::uint8_t* cmyk, std::uint8_t* rgb, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x) {
    unsigned c = cmyk[4 * x], m = cmyk[4 * x + 1], y = cmyk[4 * x + 2], k = cmyk[4 * x + 3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    // Now each value is the share of light let through: 255 = no ink.
    rgb[3 * x] = static_cast<std::uint8_t>((c * k + 127) / 255);
    rgb[3 * x + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    rgb[3 * x + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
  }
}

// RowReader hands out decoded rows as grey or RGB, converting CMYK on the way.
class RowReader {
 public:
  RowReader(Decoder& d, bool cmyk)
      : d_(d), cmyk_(cmyk), width_(d.cinfo.output_width), inverted_(d.cinfo.saw_Adobe_marker != 0) {
    if (cmyk_) {
      cmykRows_.resize(RowPipeline::kBandRows);
      cmykStorage_ = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{width_} * 4 * cmykRows_.size());
      for (std::size_t r = 0; r < cmykRows_.size(); ++r) cmykRows_[r] = cmykStorage_.get() + r * width_ * 4;
    }
  }

  // Read fills up to rows.size() rows (at most RowPipeline::kBandRows) and
  // tells how many it filled; false after a libjpeg error.
  bool Read(std::span<std::uint8_t* const> rows, std::size_t* filled) {
    std::size_t n = 0;
    while (n < rows.size() && d_.cinfo.output_scanline < d_.cinfo.output_height) {
      JDIMENSION got = 0;
      JSAMPARRAY target = cmyk_ ? cmykRows_.data() + n : const_cast<JSAMPARRAY>(rows.data() + n);
      if (!readRows(&d_, target, static_cast<JDIMENSION>(rows.size() - n), &got)) return false;
      if (got == 0) break;
      if (cmyk_) {
        for (std::size_t r = n; r < n + got; ++r) cmykToRGB(cmykRows_[r], rows[r], width_, inverted_);
      }
      n += got;
    }
    *filled = n;
    return true;
  }

 private:
  Decoder& d_;
  bool cmyk_;
  std::uint32_t width_;
  bool inverted_;
  std::vector<JSAMPROW> cmykRows_;
  std::unique_ptr<std::uint8_t[]> cmykStorage_;
};

}  // namespace

util::Result<Image> DecodeJPEG(InputFile& file, const DecodeOptions& options) {
  DecoderPtr d(new Decoder);
  d->file = &file;
  d->cinfo.err = jpeg_std_error(&d->errorManager);
  d->errorManager.error_exit = errorExit;
  d->errorManager.output_message = outputMessage;
  d->cinfo.client_data = d.get();
  d->keepExif = options.Upright;
  if (!create(d.get())) return failure(*d, "create");
  d->cinfo.mem->max_memory_to_use = kMemoryLimit;
  d->source.init_source = initSource;
  d->source.fill_input_buffer = fillInput;
  d->source.skip_input_data = skipInput;
  d->source.resync_to_restart = jpeg_resync_to_restart;
  d->source.term_source = termSource;
  d->cinfo.src = &d->source;
  d->progress.progress_monitor = checkScans;
  d->cinfo.progress = &d->progress;

  if (!readHeader(d.get())) return failure(*d, "read header");
  const Size size{d->cinfo.image_width, d->cinfo.image_height};
  if (std::uint64_t{size.Width} * size.Height > kMaxImagePixels) {
    return util::Error::New(fmt::format("jpeg: image too large ({}x{})", size.Width, size.Height));
  }
  bool cmyk = false;
  switch (d->cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      d->cinfo.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      d->cinfo.out_color_space = JCS_CMYK;
      cmyk = true;
      break;
    default:
      d->cinfo.out_color_space = JCS_RGB;
      break;
  }
  if (!startDecompress(d.get())) return failure(*d, "start");
  if (d->cinfo.output_width != size.Width || d->cinfo.output_height != size.Height) {
    throw std::logic_error("DecodeJPEG: output size differs from the header's");
  }

  const bool grey = d->cinfo.out_color_space == JCS_GRAYSCALE;
  const PixelLayout rowLayout = grey ? PixelLayout::kGrey8 : PixelLayout::kRGB8;
  const PixelLayout out = grey ? PixelLayout::kGrey8 : PixelLayout::kRGB16;
  RowReader reader(*d, cmyk);
  const int orientation = options.Upright ? exifOrientation(d->cinfo) : 1;
  const bool swap = SwapsAxes(orientation);
  const auto swapped = [](Size s) { return Size{s.Height, s.Width}; };
  // Fit applies to the upright picture; the stored one is scaled to match.
  Size target = size;
  if (options.Fit) target = swap ? swapped(options.Fit(swapped(size))) : options.Fit(size);

  if (target == size) {
    Image image(size.Width, size.Height, out);
    const std::size_t rowBytes = std::size_t{size.Width} * (grey ? 1 : 3);
    auto rgb = std::make_unique_for_overwrite<std::uint8_t[]>(grey ? 0 : rowBytes * RowPipeline::kBandRows);
    std::vector<std::uint8_t*> rows(RowPipeline::kBandRows);
    for (std::uint32_t y = 0; y < size.Height;) {
      const std::size_t want = std::min<std::size_t>(rows.size(), size.Height - y);
      for (std::size_t r = 0; r < want; ++r) {
        rows[r] = grey ? image.Row(y + static_cast<std::uint32_t>(r)) : rgb.get() + r * rowBytes;
      }
      std::size_t got = 0;
      if (!reader.Read({rows.data(), want}, &got)) return failure(*d, "read");
      if (got == 0) return util::Error::New("jpeg: read: no rows");
      if (!grey) {
        // 8-bit samples widen to 16 bits exactly: v × 257 maps 255 to 65535.
        for (std::size_t r = 0; r < got; ++r) {
          std::uint16_t* dst = image.Row16(y + static_cast<std::uint32_t>(r));
          for (std::size_t i = 0; i < rowBytes; ++i) dst[i] = static_cast<std::uint16_t>(rows[r][i] * 257u);
        }
      }
      y += static_cast<std::uint32_t>(got);
    }
    return Orient(std::move(image), orientation);
  }

  Resampler resampler(size, target, rowLayout, out);
  RowPipeline pipeline(resampler, std::uint64_t{size.Width} * size.Height >= options.ThreadedFromPixels);
  for (std::uint32_t y = 0; y < size.Height;) {
    const auto band = pipeline.Acquire();
    const std::size_t want = std::min<std::size_t>(band.size(), size.Height - y);
    std::size_t got = 0;
    if (!reader.Read(band.first(want), &got)) return failure(*d, "read");
    if (got == 0) return util::Error::New("jpeg: read: no rows");
    pipeline.Submit(got);
    y += static_cast<std::uint32_t>(got);
  }
  pipeline.Finish();
  return Orient(resampler.TakeResult(), orientation);
}

}  // namespace img
