#include "app/util/img/resample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "app/util/img/png_decode.hpp"
#include "thumbnail_fixtures.hpp"

namespace {

using img::Image;
using img::PixelLayout;
using img::Size;

// Scale runs an in-memory image through the Resampler.
Image scale(const Image& source, Size target, PixelLayout out) {
  img::Resampler resampler(source.Dimensions(), target, source.Layout(), out);
  for (std::uint32_t y = 0; y < source.Height(); ++y) resampler.PushRow(source.Row(y));
  EXPECT_TRUE(resampler.Done());
  return resampler.TakeResult();
}

// A B-C cubic at unit scale sums to 1 over the integer-spaced taps from any
// offset, and so reproduces a constant even before normalisation.
TEST(MitchellKernel, PartitionOfUnity) {
  for (double x = 0.0; x < 1.0; x += 0.0625) {
    const double sum =
        img::MitchellKernel(x - 2) + img::MitchellKernel(x - 1) + img::MitchellKernel(x) + img::MitchellKernel(x + 1);
    EXPECT_NEAR(sum, 1.0, 1e-12) << x;
  }
  EXPECT_NEAR(img::MitchellKernel(0), 8.0 / 9.0, 1e-12);
  EXPECT_NEAR(img::MitchellKernel(1), 1.0 / 18.0, 1e-12);
  EXPECT_EQ(img::MitchellKernel(2), 0.0);
  EXPECT_EQ(img::MitchellKernel(-2.5), 0.0);
  EXPECT_LT(img::MitchellKernel(1.5), 0.0);  // the negative lobe that sharpens
}

TEST(BuildAxisWeights, WindowsStayInsideAndSumToOne) {
  const struct {
    std::uint32_t from, to;
    int multiple;
  } cases[] = {
      {4096, 400, 4}, {401, 400, 1}, {3, 1, 8}, {5000, 1, 1}, {1, 1, 4}, {10, 3, 1}, {999, 400, 8}, {7, 7, 1},
  };
  for (const auto& c : cases) {
    const img::AxisWeights w = img::BuildAxisWeights(c.from, c.to, c.multiple);
    const std::string name = std::to_string(c.from) + "->" + std::to_string(c.to);
    ASSERT_EQ(w.Start.size(), c.to) << name;
    EXPECT_EQ(w.Taps % c.multiple, 0) << name;
    // Kernel reach is 2·s each side: 4·s + 1 taps at most, before rounding.
    EXPECT_LE(w.Taps, static_cast<int>(std::ceil(4.0 * c.from / c.to)) + 1 + c.multiple) << name;
    for (std::uint32_t i = 0; i < c.to; ++i) {
      EXPECT_GE(w.Start[i], 0) << name;
      EXPECT_LE(static_cast<std::uint32_t>(w.Start[i]) + static_cast<std::uint32_t>(w.Taps),
                std::max<std::uint32_t>(c.from, static_cast<std::uint32_t>(w.Taps)))
          << name << " pixel " << i;
      const auto first = w.Weights.begin() + static_cast<std::ptrdiff_t>(i) * w.Taps;
      EXPECT_NEAR(std::accumulate(first, first + w.Taps, 0.0), 1.0, 1e-5) << name << " pixel " << i;
      // Taps past the source end (zero padding) must weigh nothing.
      for (int t = 0; t < w.Taps; ++t) {
        if (static_cast<std::uint32_t>(w.Start[i] + t) >= c.from) {
          EXPECT_EQ(first[t], 0.0f) << name;
        }
      }
    }
  }
}

// A uniform image stays exactly its colour through every layout, at sizes
// that scale one axis, both, or reduce to one pixel.
TEST(Resampler, UniformStaysExact) {
  const struct {
    PixelLayout in, out;
    std::vector<std::uint16_t> samples, want;
  } layouts[] = {
      {PixelLayout::kGrey8, PixelLayout::kGrey8, {77}, {77}},
      {PixelLayout::kGrey16, PixelLayout::kGrey16, {54321}, {54321}},
      {PixelLayout::kRGB8, PixelLayout::kRGB8, {200, 1, 255}, {200, 1, 255}},
      {PixelLayout::kRGB8, PixelLayout::kRGB16, {200, 1, 255}, {200 * 257, 257, 65535}},
      {PixelLayout::kRGBA8, PixelLayout::kRGBA8, {200, 100, 50, 128}, {200, 100, 50, 128}},
      {PixelLayout::kRGBA8, PixelLayout::kRGBA16, {13, 250, 0, 1}, {13 * 257, 250 * 257, 0, 257}},
      {PixelLayout::kRGB16, PixelLayout::kRGB16, {0, 65535, 12345}, {0, 65535, 12345}},
      {PixelLayout::kRGBA16, PixelLayout::kRGBA16, {40000, 3, 65535, 30000}, {40000, 3, 65535, 30000}},
  };
  const Size sizes[][2] = {
      {{1003, 401}, {400, 159}}, {{5000, 3}, {400, 1}}, {{3, 5000}, {1, 400}}, {{401, 401}, {400, 400}},
      {{17, 9}, {1, 1}},
  };
  for (const auto& l : layouts) {
    for (const auto& [from, to] : sizes) {
      const Image got = scale(fixtures::Uniform(from.Width, from.Height, l.in, l.samples), to, l.out);
      ASSERT_EQ(got.Dimensions(), to);
      for (std::uint32_t y = 0; y < to.Height; ++y) {
        for (std::uint32_t x = 0; x < to.Width; ++x) {
          for (int c = 0; c < img::Channels(l.out); ++c) {
            ASSERT_EQ(fixtures::Sample(got, x, y, c), l.want[static_cast<std::size_t>(c)])
                << img::Name(l.in) << "->" << img::Name(l.out) << " " << from.Width << "x" << from.Height << " at "
                << x << "," << y << " channel " << c;
          }
        }
      }
    }
  }
}

// Palette images scale through RGBA16; a one-colour palette stays its colour.
TEST(Resampler, UniformPaletteThroughTheDecoder) {
  auto thumb = fixtures::Thumbnail(
      fixtures::EncodePNG(fixtures::Uniform(1001, 33, PixelLayout::kPalette8, {10, 20, 30, 40})));
  ASSERT_TRUE(thumb.Ok()) << thumb.Err().Message();
  ASSERT_EQ(thumb.Value().Layout(), PixelLayout::kRGBA16);
  ASSERT_EQ(thumb.Value().Dimensions(), (Size{400, 13}));
  for (std::uint32_t y = 0; y < 13; ++y) {
    for (std::uint32_t x = 0; x < 400; ++x) {
      for (int c = 0; c < 4; ++c) ASSERT_EQ(fixtures::Sample(thumb.Value(), x, y, c), (c + 1) * 10u * 257u);
    }
  }
}

// A hard edge, reduced. The cubic's negative lobes overshoot on both sides
// (a box or linear filter never leaves the range of its inputs); at the ends
// of the range the overshoot is clamped, not wrapped round.
TEST(Resampler, HardEdgeOvershootsThenClamps) {
  const struct {
    PixelLayout layout;
    std::uint16_t low, high, full;
  } cases[] = {
      {PixelLayout::kGrey8, 0, 255, 255},         {PixelLayout::kGrey8, 64, 192, 255},
      {PixelLayout::kGrey16, 0, 65535, 65535},    {PixelLayout::kGrey16, 16384, 49152, 65535},
      {PixelLayout::kRGB8, 0, 255, 255},          {PixelLayout::kRGBA16, 0, 65535, 65535},
  };
  for (const auto& c : cases) {
    const std::uint32_t width = 1000, edge = 497;
    Image source = fixtures::Uniform(width, 4, c.layout, std::vector<std::uint16_t>(4, c.low));
    Image right = fixtures::Uniform(width, 4, c.layout, std::vector<std::uint16_t>(4, c.high));
    const std::size_t pixelBytes = source.RowBytes() / width;
    for (std::uint32_t y = 0; y < 4; ++y) {
      std::copy(right.Row(y) + edge * pixelBytes, right.Row(y) + right.RowBytes(), source.Row(y) + edge * pixelBytes);
      if (img::HasAlpha(c.layout)) {  // keep it opaque: only colour has the edge
        for (std::uint32_t x = 0; x < width; ++x) source.Row16(y)[4 * x + 3] = 65535;
      }
    }
    // Halving puts the edge on a target pixel's centre, where the lobes of
    // its neighbours reach furthest past the edge (about 1.9 % of the step).
    const Image got = scale(source, {500, 2}, c.layout);
    std::vector<std::uint32_t> row;
    for (std::uint32_t x = 0; x < 500; ++x) row.push_back(fixtures::Sample(got, x, 1, 0));
    const std::string name = std::string(img::Name(c.layout)) + " " + std::to_string(c.low) + "/" +
                             std::to_string(c.high);
    EXPECT_EQ(row.front(), c.low) << name;
    EXPECT_EQ(row.back(), c.high) << name;
    const auto [lo, hi] = std::minmax_element(row.begin(), row.end());
    if (c.low == 0 && c.high == c.full) {
      // Clamped: the run never leaves the range and never turns back, which a
      // wrapped overshoot (255 + 8 stored as 7) would.
      EXPECT_TRUE(std::is_sorted(row.begin(), row.end())) << name;
      // Next to the edge the overshoot is cut to exactly 0 and full.
      const std::uint32_t at = edge * 500 / width;
      EXPECT_EQ(row[at - 1], 0u) << name;
      EXPECT_EQ(row[at + 1], c.full) << name;
    } else {
      EXPECT_LT(*lo, c.low) << name << ": no undershoot, the filter is not cubic";
      EXPECT_GT(*hi, c.high) << name << ": no overshoot, the filter is not cubic";
      // Far from the edge the ring has died out.
      EXPECT_EQ(row[100], c.low) << name;
      EXPECT_EQ(row[400], c.high) << name;
    }
  }
}

// Away from the edges a cubic reproduces a linear ramp, so each target pixel
// takes the ramp's value at its centre, (i + 0.5)·s − 0.5.
TEST(Resampler, RampIsSampledAtTargetCentres) {
  const struct {
    std::uint32_t from, to;
  } cases[] = {{1024, 512}, {1000, 400}, {999, 333}, {700, 400}};
  for (const auto& c : cases) {
    Image source(c.from, 3, PixelLayout::kGrey16);
    for (std::uint32_t y = 0; y < 3; ++y) {
      for (std::uint32_t x = 0; x < c.from; ++x) source.Row16(y)[x] = static_cast<std::uint16_t>(x * 60 + 100);
    }
    const Image got = scale(source, {c.to, 1}, PixelLayout::kGrey16);
    const double s = static_cast<double>(c.from) / c.to;
    for (std::uint32_t i = 4; i + 4 < c.to; ++i) {
      const double want = ((i + 0.5) * s - 0.5) * 60 + 100;
      EXPECT_NEAR(got.Row16(0)[i], want, 0.51) << c.from << "->" << c.to << " pixel " << i;
    }
  }
}

double mean(const Image& image, int channel) {
  double sum = 0;
  for (std::uint32_t y = 0; y < image.Height(); ++y) {
    for (std::uint32_t x = 0; x < image.Width(); ++x) sum += fixtures::Sample(image, x, y, channel);
  }
  return sum / (static_cast<double>(image.Width()) * image.Height());
}

TEST(Resampler, MeanHolds) {
  const Image source = fixtures::Gradient(1234, 987, PixelLayout::kRGB16);
  const Image got = scale(source, {400, 319}, PixelLayout::kRGB16);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean(got, c), mean(source, c), 65535 * 0.002) << c;
}

// Colour is filtered premultiplied: the colour of transparent pixels must
// not bleed into visible ones.
TEST(Resampler, TransparentColourDoesNotBleed) {
  for (PixelLayout layout : {PixelLayout::kRGBA8, PixelLayout::kRGBA16}) {
    const std::uint16_t full = layout == PixelLayout::kRGBA8 ? 255 : 65535;
    Image source = fixtures::Uniform(1000, 6, layout, {full, 0, 0, full});  // opaque red
    for (std::uint32_t y = 0; y < 6; ++y) {
      for (std::uint32_t x = 500; x < 1000; ++x) {  // right half: transparent green
        for (int c = 0; c < 4; ++c) {
          const std::uint16_t v = c == 1 ? full : 0;
          if (layout == PixelLayout::kRGBA8) {
            source.Row(y)[4 * x + static_cast<std::uint32_t>(c)] = static_cast<std::uint8_t>(v);
          } else {
            source.Row16(y)[4 * x + static_cast<std::uint32_t>(c)] = v;
          }
        }
      }
    }
    const Image got = scale(source, {400, 2}, layout);
    bool sawPartial = false;
    for (std::uint32_t x = 0; x < 400; ++x) {
      const std::uint32_t a = fixtures::Sample(got, x, 0, 3);
      if (a == 0) continue;
      sawPartial = sawPartial || a < full;
      EXPECT_EQ(fixtures::Sample(got, x, 0, 0), full) << img::Name(layout) << " x " << x;
      EXPECT_EQ(fixtures::Sample(got, x, 0, 1), 0u) << img::Name(layout) << " x " << x;
    }
    EXPECT_TRUE(sawPartial) << "the edge should leave partly transparent pixels";
  }
}

TEST(Resampler, MismatchedLayoutsAreRefused) {
  EXPECT_THROW(img::Resampler({10, 10}, {5, 5}, PixelLayout::kRGB8, PixelLayout::kRGBA16), std::invalid_argument);
  EXPECT_THROW(img::Resampler({10, 10}, {5, 5}, PixelLayout::kPalette8, PixelLayout::kRGBA16), std::invalid_argument);
  EXPECT_THROW(img::Resampler({10, 10}, {11, 5}, PixelLayout::kGrey8, PixelLayout::kGrey8), std::invalid_argument);
}

}  // namespace
