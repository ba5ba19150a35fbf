/*
 * Generates repeatable test pictures and turns them into JPEG bytes and back with libjpeg, working
 * entirely in memory. EncodeJpeg and DecodeJpeg fill a job struct and hand it to encodeCore or
 * decodeCore, which hold all libjpeg calls. A libjpeg error longjmps back to the core's setjmp;
 * the core then destroys the libjpeg object and returns false, and the caller reports the
 * formatted message. Decoding reports the stored colour space, sampling, quantisation tables, APP1
 * and APP2 payloads and ICC profile. It returns pixels without colour conversion, so pictures can
 * be compared with MeanAbsDifference.
 */
#include "jpeg_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
// clang-format off
#include <jpeglib.h>
// clang-format on

namespace testing_support {
namespace {

// jpegErr makes libjpeg errors jump back to the function that made the call
// and counts warnings without printing them.
struct jpegErr {
  // Must stay first: libjpeg keeps only a pointer to pub, and onError casts that pointer back to
  // jpegErr.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char msg[JMSG_LENGTH_MAX];
};

// Formats the message into msg before jumping, because the core destroys libjpeg's state after the
// jump.
extern "C" void onError(j_common_ptr c) {
  auto* e = reinterpret_cast<jpegErr*>(c->err);
  (*c->err->format_message)(c, e->msg);
  std::longjmp(e->jump, 1);
}

extern "C" void onMessage(j_common_ptr c, int level) {
  // Negative levels are warnings and are counted in num_warnings; trace messages at level 0 and
  // above are dropped, and nothing is printed.
  if (level < 0) ++c->err->num_warnings;
}

// jpeg_std_error first fills in every default handler; only the error exit and the message output
// are replaced.
void install(jpegErr* e) {
  jpeg_std_error(&e->pub);
  e->pub.error_exit = onError;
  e->pub.emit_message = onMessage;
  e->msg[0] = '\0';
}

// Everything the encoder touches lives here rather than in encodeCore's frame, so values set
// before a longjmp stay readable after it and the jump skips no destructor.
struct encodeJob {
  const RawImage* image;
  const EncodeOptions* options;
  jpegErr err;
  jpeg_compress_struct c;
  // Buffer allocated by jpeg_mem_dest; EncodeJpeg copies it and then frees it.
  unsigned char* out;
  unsigned long size;
};

// encodeCore holds every libjpeg call of an encoding; only trivial locals.
bool encodeCore(encodeJob* j) {
  j->c.err = &j->err.pub;
  install(&j->err);
  // setjmp returns nonzero when onError jumps back here; the compress object is then destroyed and
  // false is returned.
  if (setjmp(j->err.jump)) {
    jpeg_destroy_compress(&j->c);
    return false;
  }
  jpeg_create_compress(&j->c);
  jpeg_mem_dest(&j->c, &j->out, &j->size);
  j->c.image_width = static_cast<JDIMENSION>(j->image->Width);
  j->c.image_height = static_cast<JDIMENSION>(j->image->Height);
  j->c.input_components = j->image->Components;
  // The casts treat JpegSpace values as libjpeg colour-space codes; in_color_space must be set
  // before jpeg_set_defaults, which reads it.
  j->c.in_color_space = static_cast<J_COLOR_SPACE>(j->image->Space);
  jpeg_set_defaults(&j->c);
  // jpeg_set_colorspace resets the per-component settings, so the sampling overrides must come
  // after it.
  jpeg_set_colorspace(&j->c, static_cast<J_COLOR_SPACE>(j->options->FileSpace));
  // force_baseline TRUE keeps every table entry within 1 to 255.
  jpeg_set_quality(&j->c, j->options->Quality, TRUE);
  // Sampling lists factors per component in order; components it does not list keep libjpeg's
  // defaults.
  for (size_t ci = 0; ci < j->options->Sampling.size(); ++ci) {
    j->c.comp_info[ci].h_samp_factor = j->options->Sampling[ci].first;
    j->c.comp_info[ci].v_samp_factor = j->options->Sampling[ci].second;
  }
  if (j->options->Progressive) jpeg_simple_progression(&j->c);
  jpeg_start_compress(&j->c, TRUE);
  // Markers can be written only between jpeg_start_compress and the first scanline; start_compress
  // has already written any JFIF or Adobe marker, so these follow it.
  for (const auto& m : j->options->Markers) {
    jpeg_write_marker(&j->c, m.first, m.second.data(), static_cast<unsigned int>(m.second.size()));
  }
  if (!j->options->Icc.empty()) {
    jpeg_write_icc_profile(&j->c, j->options->Icc.data(), static_cast<unsigned int>(j->options->Icc.size()));
  }
  // Rows hold interleaved samples, Width × Components bytes each; for example, a CMYK row of width
  // 96 is 96 × 4 = 384 bytes.
  const size_t stride = static_cast<size_t>(j->image->Width) * static_cast<size_t>(j->image->Components);
  while (j->c.next_scanline < j->c.image_height) {
    JSAMPROW row = const_cast<JSAMPLE*>(j->image->Pixels.data() + j->c.next_scanline * stride);
    jpeg_write_scanlines(&j->c, &row, 1);
  }
  jpeg_finish_compress(&j->c);
  jpeg_destroy_compress(&j->c);
  return true;
}

// Like encodeJob, keeps all decoder state out of decodeCore's frame so that it survives a longjmp.
struct decodeJob {
  const JpegBytes* in;
  DecodedJpeg* out;
  jpegErr err;
  jpeg_decompress_struct d;
  JOCTET* icc;
  unsigned int iccLen;
};

// decodeCore holds every libjpeg call of a decoding; only trivial locals.
bool decodeCore(decodeJob* j) {
  j->d.err = &j->err.pub;
  install(&j->err);
  if (setjmp(j->err.jump)) {
    jpeg_destroy_decompress(&j->d);
    return false;
  }
  jpeg_create_decompress(&j->d);
  jpeg_mem_src(&j->d, j->in->data(), static_cast<unsigned long>(j->in->size()));
  // APP1 and APP2 segments are saved whole, up to 0xFFFF bytes; jpeg_read_icc_profile needs the
  // saved APP2 copies.
  jpeg_save_markers(&j->d, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&j->d, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&j->d, TRUE);
  DecodedJpeg* o = j->out;
  o->Width = static_cast<int>(j->d.image_width);
  o->Height = static_cast<int>(j->d.image_height);
  o->Components = j->d.num_components;
  // jpeg_color_space is the stored space as libjpeg judged it from the markers and the component
  // count.
  o->Space = static_cast<JpegSpace>(j->d.jpeg_color_space);
  o->Progressive = j->d.progressive_mode;
  o->SawJFIF = j->d.saw_JFIF_marker;
  o->SawAdobe = j->d.saw_Adobe_marker;
  for (int ci = 0; ci < j->d.num_components; ++ci) {
    o->Sampling.emplace_back(j->d.comp_info[ci].h_samp_factor, j->d.comp_info[ci].v_samp_factor);
  }
  for (int t = 0; t < NUM_QUANT_TBLS; ++t) {
    o->QuantTables.emplace_back();
    // Unused slots stay as empty vectors, so QuantTables[t] always matches slot t.
    if (j->d.quant_tbl_ptrs[t] == nullptr) continue;
    // quantval holds the 64 entries in natural order, not zigzag order.
    for (int k = 0; k < DCTSIZE2; ++k) o->QuantTables.back().push_back(j->d.quant_tbl_ptrs[t]->quantval[k]);
  }
  for (jpeg_saved_marker_ptr m = j->d.marker_list; m != nullptr; m = m->next) {
    // Only APP1 and APP2 are saved, so any marker that is not APP1 is APP2.
    auto& list = m->marker == JPEG_APP0 + 1 ? o->App1 : o->App2;
    list.emplace_back(m->data, m->data + m->data_length);
  }
  // libjpeg allocates the profile with malloc; it is copied and then freed here.
  if (jpeg_read_icc_profile(&j->d, &j->icc, &j->iccLen)) {
    o->Icc.assign(j->icc, j->icc + j->iccLen);
    std::free(j->icc);
  }
  // Setting the output space to the stored space turns off colour conversion: YCbCr files come out
  // as Y, Cb and Cr samples, and CMYK or YCCK files unconverted.
  j->d.out_color_space = j->d.jpeg_color_space;
  jpeg_start_decompress(&j->d);
  const size_t stride = static_cast<size_t>(j->d.output_width) * static_cast<size_t>(j->d.output_components);
  o->Pixels.resize(stride * j->d.output_height);
  while (j->d.output_scanline < j->d.output_height) {
    JSAMPROW row = o->Pixels.data() + j->d.output_scanline * stride;
    jpeg_read_scanlines(&j->d, &row, 1);
  }
  jpeg_finish_decompress(&j->d);
  // Read before the object is destroyed; corrupt data that libjpeg tolerates shows up here rather
  // than in Error.
  o->Warnings = static_cast<int>(j->err.pub.num_warnings);
  jpeg_destroy_decompress(&j->d);
  return true;
}

// rng is a small deterministic generator (64-bit LCG, upper bits).
struct rng {
  std::uint64_t state;
  int next(int span) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes the bits from 33 up and reduces them modulo span, giving 0 to span − 1; next(13) − 6
    // therefore gives noise from −6 to 6.
    return static_cast<int>((state >> 33) % static_cast<std::uint64_t>(span));
  }
};

// Clamps to 0 to 255 and rounds half away from zero; for example, 300 → 255, −4 → 0 and 12.5 → 13.
std::uint8_t clamp8(double v) { return static_cast<std::uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v)))); }

}  // namespace

RawImage PhotoLike(int width, int height, int components, unsigned seed) {
  RawImage img;
  img.Width = width;
  img.Height = height;
  img.Components = components;
  // The component count picks the input space: 1 gives gray, 4 gives CMYK, and any other count
  // gives RGB.
  img.Space = components == 1 ? JpegSpace::kGray : components == 4 ? JpegSpace::kCMYK : JpegSpace::kRGB;
  img.Pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(components));
  // The generator state comes only from the seed, so the same seed always yields the same picture.
  rng r{seed * 2654435761ULL + 1};
  const double s = seed * 0.37;
  size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
      // A sky-like vertical gradient, a few soft blobs and low ripples.
      const double blob = std::exp(-((u - 0.3) * (u - 0.3) + (v - 0.6) * (v - 0.6)) * 18.0) +
                          0.7 * std::exp(-((u - 0.75) * (u - 0.75) + (v - 0.35) * (v - 0.35)) * 30.0);
      const double ripple = std::sin(u * 9.0 + s) * std::cos(v * 7.0 - s);
      for (int c = 0; c < components; ++c) {
        const double phase = c * 1.9;
        // Each channel gets its own slope and phase, so the channels differ, and swapped channels
        // show up as a large MeanAbsDifference.
        const double value = 60.0 + 120.0 * v * (0.6 + 0.15 * c) + 70.0 * blob * std::cos(phase) +
                             25.0 * ripple * std::sin(phase + 0.5) + (r.next(13) - 6);
        img.Pixels[i++] = clamp8(value);
      }
    }
  }
  return img;
}

JpegBytes EncodeJpeg(const RawImage& image, const EncodeOptions& options) {
  encodeJob j{};
  j.image = &image;
  j.options = &options;
  const bool ok = encodeCore(&j);
  JpegBytes out;
  // On failure, out stays empty; free also releases a buffer that libjpeg allocated before it
  // failed.
  if (ok) out.assign(j.out, j.out + j.size);
  std::free(j.out);
  // A failed encode is a nonfatal test failure, and the empty result makes any later decode fail
  // as well.
  EXPECT_TRUE(ok) << "libjpeg: " << j.err.msg;
  return out;
}

DecodedJpeg DecodeJpeg(const JpegBytes& bytes) {
  DecodedJpeg out;
  decodeJob j{};
  j.in = &bytes;
  j.out = &out;
  // Error is empty only on success; after a failure, fields filled before the error keep their
  // values.
  if (!decodeCore(&j)) out.Error = j.err.msg;
  return out;
}

double MeanAbsDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // Mismatched sizes or empty input return 1e9, so any bound such as < 3.0 fails.
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  // Example: {10, 20} against {13, 18} gives (3 + 2) / 2 = 2.5.
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
  return sum / static_cast<double>(a.size());
}

// The 32-byte payload puts the orientation in the low byte of the big-endian value field, at
// offset 25, so only values up to 255 are represented.
JpegBytes ExifWithOrientation(int orientation) {
  // "Exif\0\0", TIFF header "MM" 42 with the first IFD at offset 8, one entry
  // (0x0112 Orientation, SHORT, count 1, value left-aligned) and no next IFD.
  return {'E', 'x', 'i', 'f', 0, 0,  //
          'M', 'M', 0, 42, 0, 0, 0, 8,
          0, 1,  //
          0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, static_cast<std::uint8_t>(orientation), 0, 0,
          0, 0, 0, 0};
}

JpegBytes PseudoIcc(size_t size) {
  JpegBytes icc(size);
  // Seeded by the size, so a given size always yields the same random bytes; tests only need these
  // bytes to round-trip.
  rng r{size};
  for (auto& b : icc) b = static_cast<std::uint8_t>(r.next(256));
  return icc;
}

}  // namespace testing_support
