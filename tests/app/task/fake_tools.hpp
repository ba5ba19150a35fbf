#pragma once
// FakeTools: a tool directory of shell scripts standing in for the five
// compression tools, steerable per tool, recording every call. Each call
// appends "<tool> <args...>" to calls.log in the tool directory, and marks
// itself in running/ while it runs so tests can count concurrent tools.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/cfg/cfg.hpp"
#include "app/task/image_model.hpp"
#include "support/temp_dir.hpp"

namespace task_testing {

// What a fake tool does to the image (its first absolute-path argument):
//   shrink   keep the first half of the bytes (cjpeg-mod prints them instead)
//   grow     append bytes
//   same     leave the file as it is
//   replace  shrink into a new file of mode 0644 moved over the image
//   exit99 / exit3   exit with that status, file untouched
//   warn     print a warning on stderr and exit 0
//   breakfile replace the image with a directory, then exit 3
//   hang     shrink the image in place, mark <image>.half, then hang (600 s)
//   halfhang keep the first half of the bytes, mark <tool>.halfdone in the
//            tool directory, then hang for a minute
inline constexpr const char* kScript = R"SH(#!/bin/sh
name=$(basename "$0")
printf '%s' "$name" >> calls.log
for a in "$@"; do printf ' %s' "$a" >> calls.log; done
echo >> calls.log
last=""
for a in "$@"; do case "$a" in /*) [ -z "$last" ] && last="$a" ;; esac; done
mkdir -p running; touch "running/$$"
trap 'rm -f "running/$$"' EXIT
mode=$(cat "$name.mode" 2>/dev/null || echo shrink)
delay=$(cat "$name.sleep" 2>/dev/null || echo 0)
sleep "$delay"
half() { size=$(wc -c < "$1"); head -c $((size / 2)) "$1"; }
case "$mode" in
  shrink)
    if [ "$name" = cjpeg-mod ]; then half "$last"; else half "$last" > "$last.fake"; cat "$last.fake" > "$last"; rm -f "$last.fake"; fi ;;
  grow)
    if [ "$name" = cjpeg-mod ]; then cat "$last"; echo padding; else echo padding >> "$last"; fi ;;
  same)
    if [ "$name" = cjpeg-mod ]; then cat "$last"; fi ;;
  replace)
    half "$last" > "$last.new"; chmod 0644 "$last.new"; mv -f "$last.new" "$last" ;;
  exit99) exit 99 ;;
  exit3) exit 3 ;;
  warn) echo "warning: something" >&2 ;;
  breakfile) rm -f "$last"; mkdir "$last"; exit 3 ;;
  hang) half "$last" > "$last.fake"; cat "$last.fake" > "$last"; rm -f "$last.fake"; touch "$last.half"; exec sleep 600 ;;
  halfhang) half "$last" > "$last.fake"; cat "$last.fake" > "$last"; touch "$name.halfdone"; sleep 60 ;;
esac
exit 0
)SH";

// RunningNow counts the fake tools running now in the tool directory binDir.
inline int RunningNow(const std::string& binDir) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it(binDir + "/running", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

class FakeTools {
 public:
  FakeTools() {
    for (const char* name : {"advpng", "advdef", "pngquant-mod", "cjpeg-mod", "gifsicle"}) {
      testing_support::WriteFile(bin_ / name, kScript);
      ::chmod((bin_ / name).c_str(), 0755);
    }
    previous_ = conf::CFG;
    config_ = conf::cfg{cache_ / "cache", bin_.path(), false};
    conf::CFG = &config_;
  }
  ~FakeTools() { conf::CFG = previous_; }

  void Mode(const std::string& tool, const std::string& mode) { testing_support::WriteFile(bin_ / (tool + ".mode"), mode); }
  void Sleep(const std::string& tool, const std::string& seconds) {
    testing_support::WriteFile(bin_ / (tool + ".sleep"), seconds);
  }

  // WaitRunning waits (up to 10 s) until some fake tool is running. A tool
  // runs inside Compress, so the image's lock is held by then: a start event
  // or log line comes before the lock is taken and is not enough.
  bool WaitRunning() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (RunningNow(bin_.path()) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Calls lists the tool names called, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::string log;
    try {
      log = testing_support::ReadFile(bin_ / "calls.log");
    } catch (...) {
      return out;
    }
    for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = log.substr(at, nl - at);
      out.push_back(line.substr(0, line.find(' ')));
    }
    return out;
  }
  std::string CallLog() const {
    try {
      return testing_support::ReadFile(bin_ / "calls.log");
    } catch (...) {
      return "";
    }
  }

  const std::string& BinDir() const { return bin_.path(); }
  std::string CacheDir() const { return config_.CacheDir; }
  conf::cfg& Config() { return config_; }

 private:
  testing_support::TempDir bin_, cache_;
  conf::cfg config_;
  conf::cfg* previous_ = nullptr;
};

// newImage writes `bytes` at `path` and makes its record as Include would.
inline task::ImagePtr newImage(const std::string& path, const std::string& bytes) {
  testing_support::WriteFile(path, bytes);
  return task::TaskImage::NewTaskImage(path, static_cast<std::int64_t>(bytes.size()));
}

// Minimal images: correct signatures and chunk walks; the fake tools never
// decode them.
inline std::string pngChunk(const std::string& type, const std::string& data) {
  const auto n = static_cast<unsigned>(data.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
  return out + type + data + std::string(4, '\0');  // CRCs are not checked
}
inline std::string MakePNG(const std::vector<std::string>& extraChunks = {}) {
  std::string out = "\x89PNG\r\n\x1a\n";
  out += pngChunk("IHDR", std::string(13, '\1'));
  for (const auto& c : extraChunks) out += pngChunk(c, std::string(8, 'c'));
  out += pngChunk("IDAT", std::string(400, 'd'));
  out += pngChunk("IEND", "");
  return out;
}
inline std::string MakeJPEG() { return "\xFF\xD8\xFF\xE0" + std::string(400, 'j'); }
inline std::string MakeGIF() { return "GIF89a" + std::string(400, 'g'); }
inline std::string MakeBMP() { return "BM" + std::string(400, 'b'); }

// RunningWatch samples how many fake tools run at once until Stop, which
// returns the most it saw.
class RunningWatch {
 public:
  explicit RunningWatch(std::string binDir) : dir_(std::move(binDir)), thread_([this] { loop(); }) {}
  ~RunningWatch() { Stop(); }
  int Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return max_;
  }
  int Now() const { return RunningNow(dir_); }

 private:
  void loop() {
    while (!done_) {
      max_ = std::max(max_, RunningNow(dir_));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  }
  std::string dir_;
  std::atomic<bool> done_{false};
  int max_ = 0;
  std::thread thread_;
};

}  // namespace task_testing
