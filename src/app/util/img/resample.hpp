#pragma once
// The thumbnail scaler: a separable Mitchell–Netravali cubic (B = C = 1/3)
// that reduces an image fed to it row by row. Rows are scaled to the target
// width as they arrive; each target row is computed as soon as the source rows
// under its kernel are in, so only a window of row-scaled rows is kept and
// never the full source image.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/util/img/image.hpp"

namespace img {

// MitchellKernel is k(x) of the Mitchell–Netravali filter with B = C = 1/3:
// with a = |x|, (7a³ − 12a² + 16/3) / 6 for a ≤ 1,
// (−(7/3)a³ + 12a² − 20a + 32/3) / 6 for 1 < a ≤ 2, and 0 beyond.
double MitchellKernel(double x) noexcept;

// AxisWeights: the filter taps of one axis, computed once and read by the
// pass over that axis. Target pixel i reads source pixels
// Start[i] .. Start[i] + Taps − 1 with weights Weights[i·Taps ..]; the weights
// of each target pixel sum to 1. Taps is the same for every target pixel, so
// the inner loops carry no edge checks: the weight of a position beyond the
// edge is folded onto the edge pixel (the edge pixel repeats), and a window is
// moved inward, with zero weights filling it, where it would reach past the
// edge. When `tapMultiple` rounds Taps above the source length, windows start
// at 0 and the reader must provide zero-valued padding past the source end.
struct AxisWeights {
  int Taps = 0;
  std::vector<int> Start;
  std::vector<float> Weights;
};

// BuildAxisWeights reduces `sourceLength` pixels to `targetLength`
// (1 ≤ targetLength ≤ sourceLength). With s = sourceLength / targetLength,
// target pixel i is centred at (i + 0.5)·s − 0.5 in source coordinates and
// source pixel p weighs k((p − centre) / s): the kernel is stretched to reach
// 2·s source pixels on each side. Taps is rounded up to a multiple of
// `tapMultiple` (for unrolled inner loops).
AxisWeights BuildAxisWeights(std::uint32_t sourceLength, std::uint32_t targetLength, int tapMultiple = 1);

// Resampler reduces one image from `source` to `target` size (each axis no
// larger than the source's), rows first, then columns. Input rows come in the
// layout `in` (grey, RGB or RGBA at 8 or 16 bits; 16-bit samples in host
// order); the result has the layout `out`, which must have the same channels
// as `in` (its bit depth may be higher: a colour JPEG's 8-bit rows make a
// 16-bit image). Colour is filtered premultiplied by alpha, so transparent
// pixels lend no colour to their neighbours, and comes out straight again.
// Each result is rounded and clamped to its channel's range once, at the end.
//
// All memory is taken by the constructor (which throws std::bad_alloc when
// there is none, and std::invalid_argument for layouts that do not match);
// PushRow and TakeResult then never allocate or throw. One thread at a time:
// the thread that pushes rows may differ from the one that built the object
// when the hand-over is synchronised.
class Resampler {
 public:
  Resampler(Size source, Size target, PixelLayout in, PixelLayout out);
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler();

  // RowBytes is the length of one input row in bytes.
  std::size_t RowBytes() const noexcept { return inRowBytes_; }

  // PushRow takes the next source row (row RowsPushed()), scales it to the
  // target width and completes every target row whose kernel it finishes.
  // Rows past the source height are ignored.
  void PushRow(const std::uint8_t* row) noexcept;

  std::uint32_t RowsPushed() const noexcept { return pushed_; }

  // Done tells whether every source row has been pushed.
  bool Done() const noexcept { return pushed_ >= source_.Height; }

  // TakeResult hands over the scaled image; valid once Done(), empty before.
  Image TakeResult() noexcept;

 private:
  struct Impl;
  void emitReadyRows() noexcept;

  Size source_;
  Size target_;
  std::size_t inRowBytes_ = 0;
  std::uint32_t pushed_ = 0;
  std::uint32_t emitted_ = 0;
  std::unique_ptr<Impl> impl_;  // the buffers and the kernels chosen for the layouts
  Image result_;
};

}  // namespace img
