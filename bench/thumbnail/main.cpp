// thumbnail_bench: how long imgpress takes to make a thumbnail of a large
// photo, and how much memory it needs, measured against the decoders' own
// floor (djpeg for a JPEG, a row-by-row libspng decode for a PNG) and against
// ImageMagick, all in the same run.
//
//   thumbnail_bench [--dir DIR] [--runs N] [--convert PATH] [--djpeg PATH]
//
// Every measured program runs in a process of its own, so each case's peak
// memory is that process's peak resident set (ru_maxrss from wait4). The
// imgpress and libspng children time each run inside the process; djpeg and
// ImageMagick are timed from fork to exit.

#include <fcntl.h>
#include <spng.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/util/img/png_encode.hpp"
#include "app/util/img/thumbnail.hpp"
#include "images.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- child modes: the measured work, one process per case ----

// childThumbnail prints "make_ms encode_ms" for each run.
int childThumbnail(const std::string& path, int runs) {
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    auto thumb = img::MakeThumbnail(path);
    const double make = msSince(t0);
    if (!thumb.Ok()) {
      fmt::print(stderr, "{}: {}\n", path, thumb.Err());
      return 1;
    }
    const auto t1 = Clock::now();
    auto png = img::PNGImageToBytes(thumb.Value());
    const double encode = msSince(t1);
    if (!png.Ok()) {
      fmt::print(stderr, "{}: {}\n", path, png.Err());
      return 1;
    }
    fmt::print("{:.3f} {:.3f}\n", make, encode);
  }
  return 0;
}

// childDecode decodes the PNG row by row with libspng into one row buffer, in
// the pixel format imgpress asks for, and prints the milliseconds of each run.
int childDecode(const std::string& path, int runs) {
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return 1;
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_file(ctx, file);
    spng_ihdr ihdr{};
    int rc = spng_get_ihdr(ctx, &ihdr);
    int format = SPNG_FMT_PNG;
    if (ihdr.bit_depth == 8) format = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR ? SPNG_FMT_RGB8 : SPNG_FMT_RGBA8;
    std::size_t bytes = 0;
    if (rc == 0) rc = spng_decoded_image_size(ctx, format, &bytes);
    if (rc == 0) rc = spng_decode_image(ctx, nullptr, 0, format, SPNG_DECODE_PROGRESSIVE);
    std::vector<unsigned char> row(rc == 0 ? bytes / ihdr.height : 0);
    while (rc == 0) rc = spng_decode_row(ctx, row.data(), row.size());
    spng_ctx_free(ctx);
    std::fclose(file);
    if (rc != SPNG_EOI) {
      fmt::print(stderr, "{}: {}\n", path, spng_strerror(rc));
      return 1;
    }
    fmt::print("{:.3f}\n", msSince(t0));
  }
  return 0;
}

// ---- the parent: spawning and measuring ----

struct Run {
  bool ok = false;
  double ms = 0;       // fork to exit
  double peakMiB = 0;  // the child's peak resident set
  std::string out;     // its standard output
};

// spawn runs argv[0] with its arguments; a tool's standard error is dropped
// (`quiet`), a child's own is kept so that its failures show.
Run spawn(const std::vector<std::string>& argv, bool quiet) {
  Run run;
  int fds[2];
  if (::pipe(fds) != 0) return run;
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) {
    ::dup2(fds[1], 1);
    if (quiet) ::dup2(::open("/dev/null", O_WRONLY), 2);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::_Exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.ms = msSince(t0);
  run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// Timing: the median time of a case and the largest peak memory seen.
struct Timing {
  bool ok = true;
  double ms = 0;
  double make = 0;    // imgpress only: decode and fit
  double encode = 0;  // imgpress only: PNG encoding
  double peakMiB = 0;
};

// spawnTimed runs a tool `runs` times, each timed from fork to exit.
Timing spawnTimed(const std::vector<std::string>& argv, int runs) {
  Timing t;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const Run r = spawn(argv, true);
    t.ok = t.ok && r.ok;
    ms.push_back(r.ms);
    t.peakMiB = std::max(t.peakMiB, r.peakMiB);
  }
  t.ms = median(ms);
  return t;
}

// childTimed runs one child that times its own runs and prints one line per
// run: the first number is the time of the run, a second one a part of it.
Timing childTimed(const std::vector<std::string>& argv) {
  Timing t;
  const Run r = spawn(argv, false);
  t.ok = r.ok;
  t.peakMiB = r.peakMiB;
  std::vector<double> total, first, second;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    double a = 0, b = 0;
    const int n = std::sscanf(line.c_str(), "%lf %lf", &a, &b);
    if (n < 1) continue;
    first.push_back(a);
    second.push_back(b);
    total.push_back(a + b);
  }
  t.ok = t.ok && !total.empty();
  t.ms = median(total);
  t.make = median(first);
  t.encode = median(second);
  return t;
}

struct Case {
  const char* name;
  bench::Kind kind;
  std::uint32_t width, height;
  const char* file;
};

std::string verdict(bool good) { return good ? "ok" : "MISSED"; }

std::string selfPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("thumbnail_bench");
}

int usage() {
  std::fputs("usage: thumbnail_bench [--dir DIR] [--runs N] [--convert PATH] [--djpeg PATH]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--child-thumbnail") return childThumbnail(args[1], std::atoi(args[2].c_str()));
  if (args.size() == 3 && args[0] == "--child-decode") return childDecode(args[1], std::atoi(args[2].c_str()));

  std::string dir = "/tmp/imgpress-bench";
  std::string convert = "/usr/bin/convert";
  std::string djpeg = "/usr/bin/djpeg";
  int runs = 7;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage();
    if (args[i] == "--dir") {
      dir = args[i + 1];
    } else if (args[i] == "--runs") {
      runs = std::max(1, std::atoi(args[i + 1].c_str()));
    } else if (args[i] == "--convert") {
      convert = args[i + 1];
    } else if (args[i] == "--djpeg") {
      djpeg = args[i + 1];
    } else {
      return usage();
    }
  }
  ::mkdir(dir.c_str(), 0777);

  const Case cases[] = {
      {"JPEG RGB 4096x4096 q92", bench::Kind::kJPEG, 4096, 4096, "photo-4096x4096-q92.jpg"},
      {"PNG RGB8 4096x4096", bench::Kind::kRGB8, 4096, 4096, "photo-4096x4096-rgb8.png"},
      {"PNG RGBA8 3000x2000", bench::Kind::kRGBA8, 3000, 2000, "photo-3000x2000-rgba8.png"},
      {"PNG RGB16 3000x2000", bench::Kind::kRGB16, 3000, 2000, "photo-3000x2000-rgb16.png"},
  };
  for (const Case& c : cases) {
    const std::string path = dir + "/" + c.file;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) continue;
    fmt::print("making {} ...\n", path);
    std::fflush(stdout);
    if (std::string err = bench::WriteTestImage(c.kind, c.width, c.height, path); !err.empty()) {
      fmt::print(stderr, "{}: {}\n", path, err);
      ::unlink(path.c_str());
      return 1;
    }
  }

  const std::string self = selfPath();
  fmt::print("\nimgpress thumbnail benchmark: median of {} runs per program; peak = the process's peak RSS\n", runs);
  fmt::print("  thumbnail   = img::MakeThumbnail (decode + fit = 'make') + img::PNGImageToBytes ('encode'), in one process\n");
  fmt::print("  floor       = {} -outfile /dev/null FILE (JPEG), or a row-by-row libspng decode of FILE (PNG)\n", djpeg);
  fmt::print("  ImageMagick = {} FILE -filter Mitchell -resize 400x400 PNG:OUT\n", convert);
  fmt::print("  targets     = JPEG: thumbnail <= 1.5 x floor, >= 3 x faster than ImageMagick; "
             "PNG: <= 1.2 x floor, >= 2 x faster; peak < 64 MiB\n\n");
  fmt::print("{:<24} {:>9} {:>7} {:>7} {:>7} | {:>8} {:>7} {:>14} | {:>8} {:>7} {:>14}\n", "case", "thumbnail",
             "make", "encode", "peak", "floor", "peak", "thumb/floor", "IMagick", "peak", "IM/thumb");
  fmt::print("{:<24} {:>9} {:>7} {:>7} {:>7} | {:>8} {:>7} {:>14} | {:>8} {:>7} {:>14}\n", "", "ms", "ms", "ms",
             "MiB", "ms", "MiB", "(target)", "ms", "MiB", "(target)");

  bool allMet = true;
  for (const Case& c : cases) {
    const std::string path = dir + "/" + c.file;
    const std::string out = dir + "/thumb-magick.png";
    const bool jpeg = c.kind == bench::Kind::kJPEG;

    const Timing thumb = childTimed({self, "--child-thumbnail", path, std::to_string(runs)});
    const Timing floor = jpeg ? spawnTimed({djpeg, "-outfile", "/dev/null", path}, runs)
                              : childTimed({self, "--child-decode", path, std::to_string(runs)});
    const Timing magick = spawnTimed({convert, path, "-filter", "Mitchell", "-resize", "400x400", "PNG:" + out}, runs);
    if (!thumb.ok || !floor.ok || !magick.ok) {
      fmt::print("{:<24} failed: imgpress {}, floor {}, ImageMagick {}\n", c.name, thumb.ok, floor.ok, magick.ok);
      allMet = false;
      continue;
    }
    const double vsFloor = thumb.ms / floor.ms;
    const double vsMagick = magick.ms / thumb.ms;
    const double floorTarget = jpeg ? 1.5 : 1.2;
    const double magickTarget = jpeg ? 3.0 : 2.0;
    const bool met = vsFloor <= floorTarget && vsMagick >= magickTarget && thumb.peakMiB < 64.0;
    allMet = allMet && met;
    fmt::print("{:<24} {:>9.1f} {:>7.1f} {:>7.1f} {:>7.1f} | {:>8.1f} {:>7.1f} {:>14} | {:>8.1f} {:>7.1f} {:>14}  {}\n",
               c.name, thumb.ms, thumb.make, thumb.encode, thumb.peakMiB, floor.ms, floor.peakMiB,
               fmt::format("{:.2f}x (<={:.1f})", vsFloor, floorTarget), magick.ms, magick.peakMiB,
               fmt::format("{:.2f}x (>={:.0f})", vsMagick, magickTarget), verdict(met));
    std::fflush(stdout);
  }
  ::unlink((dir + "/thumb-magick.png").c_str());
  fmt::print("\n{}\n", allMet ? "all targets met" : "some targets MISSED");
  return 0;
}
