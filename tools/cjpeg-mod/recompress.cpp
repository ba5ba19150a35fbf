#include "recompress.hpp"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <csetjmp>
#include <memory>

namespace cjpeg {
namespace {

// The largest amount of memory libjpeg may take for its whole-image buffers
// (progressive input or output, optimised multi-pass coding). There is no
// backing store, so an image needing more fails instead of exhausting memory.
constexpr long kMaxMemory = 2L << 30;

// Table set 3: one table, tuned on photographs, serving luminance and
// chrominance alike; natural (row-by-row) order, as libjpeg expects.
constexpr unsigned int kTable3[DCTSIZE2] = {
    16, 16, 16, 18,  25,  37,  56,  85,   //
    16, 17, 20, 27,  34,  40,  53,  75,   //
    16, 20, 24, 31,  43,  62,  91,  135,  //
    18, 27, 31, 40,  53,  74,  106, 156,  //
    25, 34, 43, 53,  69,  94,  131, 189,  //
    37, 40, 62, 74,  94,  124, 169, 238,  //
    56, 53, 91, 106, 131, 169, 226, 311,  //
    85, 75, 135, 156, 189, 238, 311, 418,
};

constexpr char kExifId[] = "Exif\0";        // 6 bytes with the terminator
constexpr char kIccId[] = "ICC_PROFILE";     // 12 bytes with the terminator

// errorState replaces libjpeg's error manager: errors jump back to the
// wrapper that made the failing call, warnings are kept for the caller, and
// nothing is printed.
struct errorState {
  jpeg_error_mgr pub;  // first, so libjpeg's pointer converts to ours
  std::jmp_buf jump;
  char error[JMSG_LENGTH_MAX];
  char warning[JMSG_LENGTH_MAX];
  bool failed;
  bool warned;
};

errorState* stateOf(j_common_ptr c) { return reinterpret_cast<errorState*>(c->err); }

extern "C" void onErrorExit(j_common_ptr c) {
  errorState* s = stateOf(c);
  (*c->err->format_message)(c, s->error);
  s->failed = true;
  std::longjmp(s->jump, 1);
}

extern "C" void onEmitMessage(j_common_ptr c, int level) {
  if (level >= 0) return;  // trace messages
  errorState* s = stateOf(c);
  ++c->err->num_warnings;
  if (c->err->msg_code == JWRN_JFIF_MAJOR || s->warned) return;
  (*c->err->format_message)(c, s->warning);
  s->warned = true;
}

extern "C" void onOutputMessage(j_common_ptr) {}

void installErrorState(errorState& s) {
  jpeg_std_error(&s.pub);
  s.pub.error_exit = onErrorExit;
  s.pub.emit_message = onEmitMessage;
  s.pub.output_message = onOutputMessage;
  s.error[0] = s.warning[0] = '\0';
  s.failed = s.warned = false;
}

// The wrappers below each make one libjpeg call under setjmp. They hold only
// trivial locals, so the longjmp of an error skips no destructor; each
// returns false when libjpeg failed, with the message in the error state.

bool createDecompress(jpeg_decompress_struct* d) {
  if (setjmp(stateOf(reinterpret_cast<j_common_ptr>(d))->jump)) return false;
  jpeg_create_decompress(d);
  return true;
}

bool createCompress(jpeg_compress_struct* c) {
  if (setjmp(stateOf(reinterpret_cast<j_common_ptr>(c))->jump)) return false;
  jpeg_create_compress(c);
  return true;
}

bool readHeader(jpeg_decompress_struct* d, const std::uint8_t* data, unsigned long size) {
  if (setjmp(stateOf(reinterpret_cast<j_common_ptr>(d))->jump)) return false;
  d->mem->max_memory_to_use = kMaxMemory;
  jpeg_mem_src(d, data, size);
  jpeg_save_markers(d, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(d, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(d, TRUE);
  // Pixels stay in the file's own colour space (YCbCr in, YCbCr out), so
  // no colour conversion rounds them twice.
  d->out_color_space = d->jpeg_color_space;
  return true;
}

bool startDecompress(jpeg_decompress_struct* d) {
  if (setjmp(stateOf(reinterpret_cast<j_common_ptr>(d))->jump)) return false;
  jpeg_start_decompress(d);
  return true;
}

bool readRows(jpeg_decompress_struct* d, JSAMPARRAY rows, JDIMENSION count, JDIMENSION* got) {
  if (setjmp(stateOf(reinterpret_cast<j_common_ptr>(d))->jump)) return false;
  *got = jpeg_read_scanlines(d, rows, count);
  return true;
}

bool finishDecompress(jpeg_decompress_struct* d) {
  if (setjmp(stateOf(reinterpret_cast<j_common_ptr>(d))->jump)) return false;
  jpeg_finish_decompress(d);
  return true;
}

// configure sets every parameter of the encoder from the decoded image and
// the options.
bool configure(jpeg_compress_struct* c, jpeg_decompress_struct* d, const Options* o, unsigned char** out,
               unsigned long* outSize) {
  if (setjmp(stateOf(reinterpret_cast<j_common_ptr>(c))->jump)) return false;
  c->mem->max_memory_to_use = kMaxMemory;
  jpeg_mem_dest(c, out, outSize);
  c->image_width = d->output_width;
  c->image_height = d->output_height;
  c->input_components = d->output_components;
  c->in_color_space = d->out_color_space;
  jpeg_set_defaults(c);
  jpeg_set_colorspace(c, d->jpeg_color_space);

  // Header markers as the input had them: a JFIF marker only if there was
  // one and the colour space allows it (an EXIF file must start with its
  // APP1), an Adobe marker where the colour space needs it to be recognised
  // (RGB, YCCK) or, for CMYK, where the input had one.
  c->write_JFIF_header = (c->write_JFIF_header && d->saw_JFIF_marker) ? TRUE : FALSE;
  if (d->saw_JFIF_marker) {
    c->JFIF_major_version = d->JFIF_major_version;
    c->JFIF_minor_version = d->JFIF_minor_version;
    c->density_unit = d->density_unit;
    c->X_density = d->X_density;
    c->Y_density = d->Y_density;
  }
  if (d->jpeg_color_space == JCS_CMYK) c->write_Adobe_marker = d->saw_Adobe_marker;

  // Quality scaling is libjpeg's: 5000/Q below 50, 200 - 2Q above; entries
  // are clamped to 1..255 so the file stays baseline-compatible.
  if (o->QuantTable == 3) {
    const int scale = jpeg_quality_scaling(o->Quality);
    jpeg_add_quant_table(c, 0, kTable3, scale, TRUE);
    jpeg_add_quant_table(c, 1, kTable3, scale, TRUE);
  } else {
    jpeg_set_quality(c, o->Quality, TRUE);
  }

  if (!o->Samplings.empty()) {
    for (int ci = 0; ci < c->num_components; ++ci) {
      const auto i = static_cast<size_t>(ci);
      c->comp_info[ci].h_samp_factor = i < o->Samplings.size() ? o->Samplings[i].H : 1;
      c->comp_info[ci].v_samp_factor = i < o->Samplings.size() ? o->Samplings[i].V : 1;
    }
  }

  c->optimize_coding = (o->Optimize || o->Progressive) ? TRUE : FALSE;
  if (o->Progressive) jpeg_simple_progression(c);
  return true;
}

bool startCompress(jpeg_compress_struct* c) {
  if (setjmp(stateOf(reinterpret_cast<j_common_ptr>(c))->jump)) return false;
  jpeg_start_compress(c, TRUE);
  return true;
}

bool writeMarker(jpeg_compress_struct* c, jpeg_saved_marker_ptr m) {
  if (setjmp(stateOf(reinterpret_cast<j_common_ptr>(c))->jump)) return false;
  jpeg_write_marker(c, m->marker, m->data, m->data_length);
  return true;
}

bool writeRows(jpeg_compress_struct* c, JSAMPARRAY rows, JDIMENSION count) {
  if (setjmp(stateOf(reinterpret_cast<j_common_ptr>(c))->jump)) return false;
  jpeg_write_scanlines(c, rows, count);
  return true;
}

bool finishCompress(jpeg_compress_struct* c) {
  if (setjmp(stateOf(reinterpret_cast<j_common_ptr>(c))->jump)) return false;
  jpeg_finish_compress(c);
  return true;
}

// keptMarker tells whether a saved marker is an EXIF block or an ICC chunk.
bool keptMarker(const jpeg_saved_marker_ptr m) {
  const auto starts = [m](const char* id, size_t n) {
    return m->data_length >= n && std::memcmp(m->data, id, n) == 0;
  };
  return (m->marker == JPEG_APP0 + 1 && starts(kExifId, sizeof kExifId)) ||
         (m->marker == JPEG_APP0 + 2 && starts(kIccId, sizeof kIccId));
}

// The codec objects, each with its one owner.
struct decoder {
  errorState err;
  jpeg_decompress_struct d;
  bool created = false;
  ~decoder() {
    if (created) jpeg_destroy_decompress(&d);
  }
};

struct encoder {
  errorState err;
  jpeg_compress_struct c;
  bool created = false;
  unsigned char* out = nullptr;  // jpeg_mem_dest's buffer, from malloc
  unsigned long outSize = 0;
  ~encoder() {
    if (created) jpeg_destroy_compress(&c);
    std::free(out);
  }
};

Recompressed failWith(const char* text) { return {{}, text}; }

}  // namespace

Recompressed Recompress(std::span<const std::uint8_t> input, const Options& opts) {
  auto dec = std::make_unique<decoder>();
  installErrorState(dec->err);
  dec->d.err = &dec->err.pub;
  if (!(dec->created = createDecompress(&dec->d))) return failWith(dec->err.error);

  auto enc = std::make_unique<encoder>();
  installErrorState(enc->err);
  enc->c.err = &enc->err.pub;
  if (!(enc->created = createCompress(&enc->c))) return failWith(enc->err.error);

  jpeg_decompress_struct* d = &dec->d;
  jpeg_compress_struct* c = &enc->c;
  if (!readHeader(d, input.data(), static_cast<unsigned long>(input.size())) || !startDecompress(d)) {
    return failWith(dec->err.error);
  }
  if (!configure(c, d, &opts, &enc->out, &enc->outSize) || !startCompress(c)) return failWith(enc->err.error);
  for (jpeg_saved_marker_ptr m = d->marker_list; m != nullptr; m = m->next) {
    if (keptMarker(m) && !writeMarker(c, m)) return failWith(enc->err.error);
  }

  // Rows go straight from the decoder to the encoder, a few at a time.
  constexpr JDIMENSION kBatch = 16;
  const size_t rowBytes = static_cast<size_t>(d->output_width) * static_cast<size_t>(d->output_components);
  std::vector<JSAMPLE> pixels(rowBytes * kBatch);
  std::vector<JSAMPROW> rows(kBatch);
  for (JDIMENSION i = 0; i < kBatch; ++i) rows[i] = pixels.data() + i * rowBytes;
  while (d->output_scanline < d->output_height) {
    JDIMENSION got = 0;
    if (!readRows(d, rows.data(), kBatch, &got)) return failWith(dec->err.error);
    if (!writeRows(c, rows.data(), got)) return failWith(enc->err.error);
  }
  if (!finishDecompress(d)) return failWith(dec->err.error);
  if (dec->err.warned) return failWith(dec->err.warning);
  if (!finishCompress(c)) return failWith(enc->err.error);
  if (enc->err.warned) return failWith(enc->err.warning);

  Recompressed r;
  r.Jpeg.assign(enc->out, enc->out + enc->outSize);
  return r;
}

}  // namespace cjpeg
