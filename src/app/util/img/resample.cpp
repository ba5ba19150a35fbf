#include "app/util/img/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace img {

namespace {

// Four floats processed together. GCC's vector extension maps this onto the
// machine's SIMD registers (SSE on x86-64) and onto plain code elsewhere.
typedef float V4 __attribute__((vector_size(16)));

inline V4 load4(const float* p) noexcept {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store4(float* p, V4 v) noexcept { std::memcpy(p, &v, sizeof v); }

inline V4 splat(float x) noexcept { return V4{x, x, x, x}; }

// Samples are read through memcpy: decoders hand over byte buffers, and this
// is how a 16-bit load from one is written without breaking aliasing rules.
template <class T>
inline T loadSample(const std::uint8_t* row, std::size_t i) noexcept {
  T v;
  std::memcpy(&v, row + i * sizeof(T), sizeof(T));
  return v;
}

template <class T>
inline void storeSample(std::uint8_t* row, std::size_t i, T v) noexcept {
  std::memcpy(row + i * sizeof(T), &v, sizeof(T));
}

// Widening step: one source row into floats, colour premultiplied by alpha
// (alpha taken as a fraction of the full value).
template <class In, int C, bool Alpha>
void widenRow(const std::uint8_t* src, float* dst, std::uint32_t width, float inMax) noexcept {
  const std::size_t n = std::size_t{width} * C;
  if constexpr (!Alpha) {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Zero-extend to 32 bits by interleaving with zeros, then convert four at
    // a time. GCC's generic vector conversion from bytes is done one sample at
    // a time through the stack, which made widening cost more than filtering.
    const __m128i zero = _mm_setzero_si128();
    if constexpr (sizeof(In) == 1) {
      for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i lo = _mm_unpacklo_epi8(b, zero);
        const __m128i hi = _mm_unpackhi_epi8(b, zero);
        _mm_storeu_ps(dst + i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
        _mm_storeu_ps(dst + i + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
        _mm_storeu_ps(dst + i + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
        _mm_storeu_ps(dst + i + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
      }
    } else {
      for (; i + 8 <= n; i += 8) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 2));
        _mm_storeu_ps(dst + i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(w, zero)));
        _mm_storeu_ps(dst + i + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(w, zero)));
      }
    }
#endif
    for (; i < n; ++i) dst[i] = static_cast<float>(loadSample<In>(src, i));
  } else {
    const float unit = 1.0f / inMax;
    for (std::size_t x = 0; x < n; x += 4) {
      const float a = static_cast<float>(loadSample<In>(src, x + 3));
      const float f = a * unit;
      dst[x + 0] = static_cast<float>(loadSample<In>(src, x + 0)) * f;
      dst[x + 1] = static_cast<float>(loadSample<In>(src, x + 1)) * f;
      dst[x + 2] = static_cast<float>(loadSample<In>(src, x + 2)) * f;
      dst[x + 3] = a;
    }
  }
}

// Horizontal pass for RGB and RGBA rows: one target pixel at a time, all
// channels in one vector. For RGB the fourth lane carries the next pixel's red,
// which is never stored: the next pixel's own store overwrites it, and the row
// buffers have a spare float at their ends. Taps is a multiple of 4, and four
// accumulators keep the additions independent.
template <int C>
void horizontalColour(const AxisWeights& h, const V4* wide, const float* row, float* out,
                      std::uint32_t targetWidth) noexcept {
  const std::size_t taps = static_cast<std::size_t>(h.Taps);
  for (std::uint32_t i = 0; i < targetWidth; ++i) {
    const float* p = row + static_cast<std::size_t>(h.Start[i]) * C;
    const V4* w = wide + i * taps;
    V4 a0{}, a1{}, a2{}, a3{};
    for (std::size_t t = 0; t < taps; t += 4) {
      a0 += w[t + 0] * load4(p + (t + 0) * C);
      a1 += w[t + 1] * load4(p + (t + 1) * C);
      a2 += w[t + 2] * load4(p + (t + 2) * C);
      a3 += w[t + 3] * load4(p + (t + 3) * C);
    }
    store4(out + std::size_t{i} * C, (a0 + a1) + (a2 + a3));
  }
}

// Horizontal pass for grey rows: a dot product over eight taps per step.
void horizontalGrey(const AxisWeights& h, const V4*, const float* row, float* out,
                    std::uint32_t targetWidth) noexcept {
  const std::size_t taps = static_cast<std::size_t>(h.Taps);
  for (std::uint32_t i = 0; i < targetWidth; ++i) {
    const float* p = row + h.Start[i];
    const float* w = h.Weights.data() + i * taps;
    V4 a0{}, a1{};
    for (std::size_t t = 0; t < taps; t += 8) {
      a0 += load4(w + t) * load4(p + t);
      a1 += load4(w + t + 4) * load4(p + t + 4);
    }
    const V4 s = a0 + a1;
    out[i] = (s[0] + s[1]) + (s[2] + s[3]);
  }
}

// Vertical pass: one target row as the weighted sum of `taps` row-scaled
// rows, 16 floats at a time (the row length is padded to a multiple of 16).
void verticalRow(const float* const* rows, const float* w, int taps, float* acc, std::size_t n) noexcept {
  for (std::size_t x = 0; x < n; x += 16) {
    V4 a0{}, a1{}, a2{}, a3{};
    for (int t = 0; t < taps; ++t) {
      const V4 wt = splat(w[t]);
      const float* r = rows[t] + x;
      a0 += wt * load4(r);
      a1 += wt * load4(r + 4);
      a2 += wt * load4(r + 8);
      a3 += wt * load4(r + 12);
    }
    store4(acc + x, a0);
    store4(acc + x + 4, a1);
    store4(acc + x + 8, a2);
    store4(acc + x + 12, a3);
  }
}

// Narrowing step: clamp to the input's range, undo the premultiplication,
// scale to the output's range and round to nearest.
template <class Out, int C, bool Alpha>
void narrowRow(const float* acc, std::uint8_t* dst, std::uint32_t width, float inMax, float outScale) noexcept {
  if constexpr (!Alpha) {
    const std::size_t n = std::size_t{width} * C;
    for (std::size_t i = 0; i < n; ++i) {
      const float v = std::clamp(acc[i], 0.0f, inMax);
      storeSample<Out>(dst, i, static_cast<Out>(v * outScale + 0.5f));
    }
  } else {
    for (std::size_t x = 0; x < std::size_t{width} * 4; x += 4) {
      const float a = std::clamp(acc[x + 3], 0.0f, inMax);
      const float unpremultiply = a > 0.0f ? inMax / a : 0.0f;
      for (std::size_t c = 0; c < 3; ++c) {
        const float v = std::clamp(acc[x + c] * unpremultiply, 0.0f, inMax);
        storeSample<Out>(dst, x + c, static_cast<Out>(v * outScale + 0.5f));
      }
      storeSample<Out>(dst, x + 3, static_cast<Out>(a * outScale + 0.5f));
    }
  }
}

using WidenFn = void (*)(const std::uint8_t*, float*, std::uint32_t, float) noexcept;
using HorizontalFn = void (*)(const AxisWeights&, const V4*, const float*, float*, std::uint32_t) noexcept;
using NarrowFn = void (*)(const float*, std::uint8_t*, std::uint32_t, float, float) noexcept;

template <class In>
WidenFn widenFor(int channels) {
  switch (channels) {
    case 1: return widenRow<In, 1, false>;
    case 3: return widenRow<In, 3, false>;
    default: return widenRow<In, 4, true>;
  }
}

template <class Out>
NarrowFn narrowFor(int channels) {
  switch (channels) {
    case 1: return narrowRow<Out, 1, false>;
    case 3: return narrowRow<Out, 3, false>;
    default: return narrowRow<Out, 4, true>;
  }
}

std::size_t roundUp(std::size_t n, std::size_t multiple) { return (n + multiple - 1) / multiple * multiple; }

}  // namespace

double MitchellKernel(double x) noexcept {
  // At a = 2 the outer piece is exactly 0; leaving it out keeps rounding from
  // making it a tiny negative weight.
  const double a = std::fabs(x);
  if (a <= 1.0) return (7.0 * a * a * a - 12.0 * a * a + 16.0 / 3.0) / 6.0;
  if (a < 2.0) return (-(7.0 / 3.0) * a * a * a + 12.0 * a * a - 20.0 * a + 32.0 / 3.0) / 6.0;
  return 0.0;
}

AxisWeights BuildAxisWeights(std::uint32_t sourceLength, std::uint32_t targetLength, int tapMultiple) {
  if (targetLength == 0 || targetLength > sourceLength || tapMultiple < 1) {
    throw std::invalid_argument("BuildAxisWeights: target must be 1 .. source length");
  }
  const double scale = static_cast<double>(sourceLength) / targetLength;
  const double support = 2.0 * scale;  // the kernel reaches 2 units, stretched by the scale
  const std::int64_t last = sourceLength - 1;
  auto centre = [scale](std::uint32_t i) { return (i + 0.5) * scale - 0.5; };

  // The window of a target pixel, once folded at the edges, is what the
  // kernel covers clipped to the image; the widest one sets the tap count.
  std::int64_t widest = 1;
  for (std::uint32_t i = 0; i < targetLength; ++i) {
    const double c = centre(i);
    const std::int64_t lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(c - support)));
    const std::int64_t hi = std::min(last, static_cast<std::int64_t>(std::floor(c + support)));
    widest = std::max(widest, hi - lo + 1);
  }
  std::int64_t taps = std::min<std::int64_t>(widest, sourceLength);
  taps = static_cast<std::int64_t>(roundUp(static_cast<std::size_t>(taps), static_cast<std::size_t>(tapMultiple)));

  AxisWeights w;
  w.Taps = static_cast<int>(taps);
  w.Start.resize(targetLength);
  w.Weights.assign(static_cast<std::size_t>(targetLength) * static_cast<std::size_t>(taps), 0.0f);
  std::vector<double> sums(static_cast<std::size_t>(taps));
  for (std::uint32_t i = 0; i < targetLength; ++i) {
    const double c = centre(i);
    const std::int64_t lo = static_cast<std::int64_t>(std::ceil(c - support));
    const std::int64_t hi = static_cast<std::int64_t>(std::floor(c + support));
    const std::int64_t start =
        taps >= static_cast<std::int64_t>(sourceLength) ? 0 : std::clamp<std::int64_t>(lo, 0, sourceLength - taps);
    std::fill(sums.begin(), sums.end(), 0.0);
    double total = 0.0;
    for (std::int64_t p = lo; p <= hi; ++p) {
      const double k = MitchellKernel((static_cast<double>(p) - c) / scale);
      if (k == 0.0) continue;
      // Beyond the edge the edge pixel repeats, so its weight goes to it.
      const std::int64_t at = std::clamp<std::int64_t>(p, 0, last) - start;
      if (at < 0 || at >= taps) throw std::logic_error("BuildAxisWeights: tap outside its window");
      sums[static_cast<std::size_t>(at)] += k;
      total += k;
    }
    w.Start[i] = static_cast<int>(start);
    float* out = w.Weights.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(taps);
    for (std::int64_t t = 0; t < taps; ++t) out[t] = static_cast<float>(sums[static_cast<std::size_t>(t)] / total);
  }
  return w;
}

struct Resampler::Impl {
  int channels = 0;
  float inMax = 255.0f;
  float outScale = 1.0f;
  AxisWeights h;
  AxisWeights v;
  std::vector<V4> wideWeights;  // h.Weights, each one in all four lanes
  std::vector<float> row;       // the current source row as floats, zero-padded past its end
  std::size_t ringStride = 0;   // floats per row-scaled row, a multiple of 16
  std::vector<float> ring;      // the last v.Taps row-scaled rows, row y at slot y % v.Taps
  std::vector<float> acc;       // one target row before narrowing
  std::vector<const float*> rows;
  WidenFn widen = nullptr;
  HorizontalFn horizontal = nullptr;
  NarrowFn narrow = nullptr;
};

Resampler::Resampler(Size source, Size target, PixelLayout in, PixelLayout out)
    : source_(source), target_(target), impl_(std::make_unique<Impl>()) {
  const int channels = Channels(in);
  if (in == PixelLayout::kPalette8 || out == PixelLayout::kPalette8 || Channels(out) != channels) {
    throw std::invalid_argument("Resampler: layouts do not match");
  }
  if (target.Width == 0 || target.Height == 0 || target.Width > source.Width || target.Height > source.Height) {
    throw std::invalid_argument("Resampler: target must be 1 .. source size");
  }
  Impl& m = *impl_;
  m.channels = channels;
  m.inMax = BytesPerSample(in) == 2 ? 65535.0f : 255.0f;
  m.outScale = (BytesPerSample(out) == 2 ? 65535.0f : 255.0f) / m.inMax;
  inRowBytes_ = std::size_t{source.Width} * static_cast<std::size_t>(channels * BytesPerSample(in));

  m.h = BuildAxisWeights(source.Width, target.Width, channels == 1 ? 8 : 4);
  m.v = BuildAxisWeights(source.Height, target.Height);
  if (channels == 1) {
    m.horizontal = horizontalGrey;
  } else {
    m.wideWeights.resize(m.h.Weights.size());
    for (std::size_t i = 0; i < m.h.Weights.size(); ++i) m.wideWeights[i] = splat(m.h.Weights[i]);
    m.horizontal = channels == 3 ? horizontalColour<3> : horizontalColour<4>;
  }
  m.widen = BytesPerSample(in) == 2 ? widenFor<std::uint16_t>(channels) : widenFor<std::uint8_t>(channels);
  m.narrow = BytesPerSample(out) == 2 ? narrowFor<std::uint16_t>(channels) : narrowFor<std::uint8_t>(channels);

  const std::size_t span = std::max<std::size_t>(source.Width, static_cast<std::size_t>(m.h.Taps));
  m.row.assign((span + 1) * static_cast<std::size_t>(channels) + 4, 0.0f);
  m.ringStride = roundUp(std::size_t{target.Width} * static_cast<std::size_t>(channels) + 1, 16);
  m.ring.assign(m.ringStride * static_cast<std::size_t>(m.v.Taps), 0.0f);
  m.acc.assign(m.ringStride, 0.0f);
  m.rows.resize(static_cast<std::size_t>(m.v.Taps));
  result_ = Image(target.Width, target.Height, out);
}

Resampler::~Resampler() = default;

void Resampler::PushRow(const std::uint8_t* row) noexcept {
  if (pushed_ >= source_.Height) return;
  Impl& m = *impl_;
  m.widen(row, m.row.data(), source_.Width, m.inMax);
  float* scaled = m.ring.data() + (pushed_ % static_cast<std::uint32_t>(m.v.Taps)) * m.ringStride;
  m.horizontal(m.h, m.wideWeights.data(), m.row.data(), scaled, target_.Width);
  ++pushed_;
  emitReadyRows();
}

void Resampler::emitReadyRows() noexcept {
  Impl& m = *impl_;
  const auto taps = static_cast<std::uint32_t>(m.v.Taps);
  // A target row is ready once the last source row under its kernel is in;
  // the ring still holds every row it needs, since rows leave the ring only
  // when a later row takes their slot, v.Taps rows on.
  while (emitted_ < target_.Height && static_cast<std::uint32_t>(m.v.Start[emitted_]) + taps <= pushed_) {
    const auto start = static_cast<std::uint32_t>(m.v.Start[emitted_]);
    for (std::uint32_t t = 0; t < taps; ++t) m.rows[t] = m.ring.data() + ((start + t) % taps) * m.ringStride;
    verticalRow(m.rows.data(), m.v.Weights.data() + std::size_t{emitted_} * taps, m.v.Taps, m.acc.data(),
                m.ringStride);
    m.narrow(m.acc.data(), result_.Row(emitted_), target_.Width, m.inMax, m.outScale);
    ++emitted_;
  }
}

Image Resampler::TakeResult() noexcept {
  if (emitted_ < target_.Height) return Image();
  return std::move(result_);
}

}  // namespace img
