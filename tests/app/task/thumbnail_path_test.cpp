// TaskImage::ThumbnailImagePath: made once from the original, cached.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/task/image_model.hpp"
#include "app/util/file_names.hpp"
#include "app/util/img/png_encode.hpp"
#include "app/util/strings.hpp"
#include "fake_tools.hpp"

namespace {

using task::TaskImage;
using task_testing::FakeTools;
using task_testing::newImage;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// A real 40x20 RGB PNG that the thumbnail code can decode.
std::string realPNG() {
  img::Image image(40, 20, img::PixelLayout::kRGB8);
  for (std::uint32_t y = 0; y < 20; ++y) std::fill_n(image.Row(y), 40 * 3, static_cast<std::uint8_t>(y * 10));
  const auto bytes = img::PNGImageToBytes(image).Value();
  return std::string(bytes.begin(), bytes.end());
}


TEST(ThumbnailImagePath, MadeOnceUnderTheBase64NameThenCached) {
  FakeTools tools;
  TempDir images;
  auto image = newImage(images / "a>b.png", realPNG());
  auto first = image->ThumbnailImagePath();
  ASSERT_TRUE(first.Ok()) << first.Err().Message();
  EXPECT_EQ(first.Value(), tools.CacheDir() + "/thumbnail/" + util::Base64URL(image->Path));
  EXPECT_EQ(ReadFile(first.Value()).substr(0, 8), "\x89PNG\r\n\x1a\n");

  // The cached path comes back without a look at the disk.
  std::filesystem::remove(first.Value());
  auto second = image->ThumbnailImagePath();
  ASSERT_TRUE(second.Ok());
  EXPECT_EQ(second.Value(), first.Value());
}

TEST(ThumbnailImagePath, ShowsTheOriginalWhileTheFileIsCompressed) {
  FakeTools tools;
  TempDir images;
  tools.Mode("pngquant-mod", "shrink");  // leaves half a PNG: not decodable
  tools.Mode("advpng", "same");
  auto image = newImage(images / "a.png", realPNG());
  ASSERT_TRUE(image->Compress().Ok());
  auto thumb = image->ThumbnailImagePath();
  EXPECT_TRUE(thumb.Ok()) << thumb.Err().Message();
}

TEST(ThumbnailImagePath, FailuresLeaveNothingCached) {
  FakeTools tools;
  TempDir images;
  // Not an image: the decoder's error, no path.
  auto gif = newImage(images / "a.gif", task_testing::MakeGIF());
  auto r = gif->ThumbnailImagePath();
  EXPECT_EQ(r.Err().Message(), "image: unknown format");

  // The thumbnail file cannot be written: its path comes with the error.
  auto png = newImage(images / "b.png", realPNG());
  const std::string file = tools.CacheDir() + "/thumbnail/" + util::Base64URL(png->Path);
  std::filesystem::create_directories(file);  // a directory where the file goes
  r = png->ThumbnailImagePath();
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(r.Value(), file);
  EXPECT_TRUE(r.Err().Contains(file)) << r.Err().Message();
  // Once the way is clear it is made: nothing failed was cached.
  std::filesystem::remove(file);
  r = png->ThumbnailImagePath();
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  EXPECT_EQ(r.Value(), file);
}

TEST(ThumbnailImagePath, LongPathIsBackedUpAndThumbnailedUnderAHashedName) {
  FakeTools tools;
  TempDir images;
  tools.Mode("advpng", "same");
  // 250 bytes: its base64 name (336 characters) is longer than a file name may be.
  std::string deep = images.path() + "/" + std::string(120, 'd') + "/";
  deep += std::string(250 - deep.size() - 4, 'e') + ".png";
  ASSERT_EQ(deep.size(), 250u);
  auto image = newImage(deep, realPNG());
  ASSERT_TRUE(image->Compress().Ok());
  const std::string name = util::CacheFileName(image->Path);
  EXPECT_EQ(name.rfind("sha256-", 0), 0u) << name;
  EXPECT_EQ(image->OriginalImagePath(), tools.CacheDir() + "/backup/" + name);
  EXPECT_EQ(ReadFile(image->OriginalImagePath()), realPNG());
  auto thumb = image->ThumbnailImagePath();
  ASSERT_TRUE(thumb.Ok()) << thumb.Err().Message();
  EXPECT_EQ(thumb.Value(), tools.CacheDir() + "/thumbnail/" + name);
  ASSERT_TRUE(image->Restore().Ok());
  EXPECT_EQ(ReadFile(image->Path), realPNG());
}

}  // namespace
