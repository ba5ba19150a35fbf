#pragma once
// Child processes for end-to-end tests: start a program with arguments and
// extra environment, read what it prints while it runs, stop it, and collect
// its exit status. Stops the child when the object goes away.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

class Subprocess {
 public:
  // Start runs `argv[0]` with `argv`; `env` entries ("NAME=value") are added
  // to (or replace those of) the test's own environment; a "NAME" entry
  // without "=" removes that variable. `cwd` is the working directory, or the
  // test's own when empty.
  Subprocess(std::vector<std::string> argv, std::vector<std::string> env = {}, std::string cwd = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // WaitForOutput reads until `done(stdout, stderr)` holds or `timeout`
  // passes or the child closes both streams; returns whether it held.
  bool WaitForOutput(const std::function<bool(const std::string&, const std::string&)>& done,
                     std::chrono::milliseconds timeout);
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Wait reads everything until the child exits (killing it after
  // `timeout`) and returns its exit status, or 128 + signal.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Stop sends SIGTERM and waits.
  int Stop();

  const std::string& Stdout() const { return out_; }
  const std::string& Stderr() const { return err_; }
  int Pid() const { return pid_; }

 private:
  bool pump(std::chrono::milliseconds timeout);

  int pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  int status_ = -1;
};

// BuildDir is the CMake build directory (from IMGPRESS_BUILD_DIR).
std::string BuildDir();

// FreePort asks the kernel for a loopback port that is free right now.
int FreePort();

}  // namespace testing_support
