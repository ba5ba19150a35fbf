// SHA-256 of bytes and files, canonical paths, cache file names.

#include "app/util/file_names.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/util/sha256.hpp"
#include "app/util/strings.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// Sha256File must agree with Sha256Bytes on the content, report the byte count, and report the
// modification time in nanoseconds.
TEST(Sha256, KnownVectorsAndFilesAgreeWithBytes) {
  EXPECT_EQ(util::Sha256Bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(util::Sha256Bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  TempDir dir;
  // Longer than one read, and not a multiple of it.
  std::string big(300'001, '\0');
  // A pattern that changes from byte to byte, so a chunk read twice or skipped would change the
  // digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  WriteFile(dir / "big.png", big);
  // An empty file takes no full read and must still agree with the bytes digest and report size 0.
  WriteFile(dir / "empty.png", "");
  for (const char* name : {"big.png", "empty.png"}) {
    const std::string path = dir / name;
    auto d = util::Sha256File(path);
    ASSERT_TRUE(d.Ok()) << d.Err().Message();
    const std::string bytes = testing_support::ReadFile(path);
    EXPECT_EQ(d.Value().Sha256, util::Sha256Bytes(bytes)) << name;
    EXPECT_EQ(d.Value().Size, static_cast<std::int64_t>(bytes.size())) << name;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // MtimeNs is seconds times 1e9 plus nanoseconds: 2 s and 5 ns give 2000000005.
    EXPECT_EQ(d.Value().MtimeNs, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec) << name;
  }
}

TEST(Sha256, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);  // no writer: a blocking open would hang
  std::filesystem::create_directory(dir / "dir.png");
  // A FIFO and a directory are both refused as "not a regular file", while a missing file fails at
  // open with the system's error text.
  EXPECT_EQ(util::Sha256File(dir / "fifo.png").Err().Message(), "hash " + (dir / "fifo.png") + ": not a regular file");
  EXPECT_EQ(util::Sha256File(dir / "dir.png").Err().Message(), "hash " + (dir / "dir.png") + ": not a regular file");
  EXPECT_EQ(util::Sha256File(dir / "none.png").Err().Message(),
            "open " + (dir / "none.png") + ": No such file or directory");
}

TEST(CanonicalPath, EverySpellingOfOneFileGivesOneText) {
  TempDir dir;
  WriteFile(dir / "a/b.png", "x");
  std::filesystem::create_directory(dir / "x");
  // link points to a, so link/b.png must resolve through the symlink to the same text.
  std::filesystem::create_directory_symlink(dir / "a", dir / "link");
  auto want = util::CanonicalPath(dir / "a/b.png");
  ASSERT_TRUE(want.Ok()) << want.Err().Message();
  EXPECT_EQ(want.Value().front(), '/');

  const std::string spellings[] = {
      dir.path() + "//a//b.png", dir.path() + "/./a/./b.png", dir.path() + "/x/../a/b.png", dir / "link/b.png",
  };
  for (const auto& s : spellings) {
    auto got = util::CanonicalPath(s);
    ASSERT_TRUE(got.Ok()) << s << ": " << got.Err().Message();
    EXPECT_EQ(got.Value(), want.Value()) << s;
  }

  // A relative spelling is taken from the working directory.
  const auto cwd = std::filesystem::current_path();
  // The working directory is restored before any assertion, so a failure here cannot leave later
  // tests in dir/x.
  std::filesystem::current_path(dir / "x");
  auto relative = util::CanonicalPath("../a//b.png");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative.Ok()) << relative.Err().Message();
  EXPECT_EQ(relative.Value(), want.Value());

  // A missing file fails in realpath, and its path is part of the error; an empty path fails too.
  EXPECT_EQ(util::CanonicalPath(dir / "a/none.png").Err().Message(),
            "realpath " + (dir / "a/none.png") + ": No such file or directory");
  EXPECT_FALSE(util::CanonicalPath("").Ok());
}

TEST(CacheFileName, Base64WhileItFitsThenAHashThatCannotCollide) {
  // 189 bytes encode to 252 characters, the longest base64 name under 256;
  // 190 bytes would take 256.
  const std::string fits = "/" + std::string(188, 'p');
  // Base64 takes 4 characters per 3 bytes, rounded up: fits is 189 bytes and becomes 252
  // characters, while over is 190 bytes and would need 256.
  const std::string over = "/" + std::string(189, 'p');
  const std::string long250 = "/" + std::string(245, 'q') + ".png";

  EXPECT_EQ(util::CacheFileName("/ab.png"), "L2FiLnBuZw==");
  EXPECT_EQ(util::CacheFileName(fits), util::Base64URL(fits));
  EXPECT_EQ(util::CacheFileName(fits).size(), 252u);
  for (const std::string& path : {over, long250}) {
    const std::string name = util::CacheFileName(path);
    // Past that limit the name is "sha256-" followed by the 64 hex digits of the path's digest, 71
    // characters in all.
    EXPECT_EQ(name, "sha256-" + util::Sha256Bytes(path));
    EXPECT_LE(name.size(), util::kNameMax);
    // 71 leaves a remainder of 3 when divided by 4, so a hashed name can never have the length of
    // a padded base64 name.
    EXPECT_NE(name.size() % 4, 0u) << "a padded base64 name always has a length that is a multiple of 4";
  }
  // Different paths past the limit still get different hashed names.
  EXPECT_NE(util::CacheFileName(over), util::CacheFileName(over + "x"));
}

}  // namespace
