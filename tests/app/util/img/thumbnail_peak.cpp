// thumbnail_peak PATH: makes the thumbnail of one file in a fresh process and
// prints "WxH mean peakKiB": the thumbnail's size, the mean of its first
// channel, and the process's peak resident memory (VmHWM). Exit status 1
// with the error on standard error when no thumbnail comes.

#include <cstdio>
#include <fstream>
#include <string>

#include "app/util/img/thumbnail.hpp"
#include "thumbnail_fixtures.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: thumbnail_peak PATH\n");
    return 2;
  }
  const auto thumb = img::MakeThumbnail(argv[1]);
  if (!thumb.Ok()) {
    std::fprintf(stderr, "%s\n", thumb.Err().Message().c_str());
    return 1;
  }
  const img::Image& image = thumb.Value();
  double sum = 0;
  for (std::uint32_t y = 0; y < image.Height(); ++y) {
    for (std::uint32_t x = 0; x < image.Width(); ++x) sum += fixtures::Sample(image, x, y, 0);
  }
  long peakKiB = -1;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peakKiB = std::stol(line.substr(6));
  }
  std::printf("%ux%u %.1f %ld\n", image.Width(), image.Height(), sum / (static_cast<double>(image.Width()) * image.Height()), peakKiB);
  return 0;
}
