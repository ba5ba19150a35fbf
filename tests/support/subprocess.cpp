/*
 * Runs a child program through posix_spawn with stdin from /dev/null and with stdout and stderr on
 * pipes, and collects what it writes into two strings. pump is the single reader: it polls
 * whichever pipe ends are still open, appends each chunk to the matching string, and marks an end
 * closed at end of file. WaitForOutput and Wait both loop over pump. Wait also reaps the child and
 * caches its status in status_, which Stop and the destructor check so that a reaped child is not
 * signalled again.
 */
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace testing_support {

Subprocess::Subprocess(std::vector<std::string> argv, std::vector<std::string> env, std::string cwd) {
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 onto descriptors 1 and 2 clears
  // the flag on the copies the child uses.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  // Keyed by variable name, so an env entry replaces the inherited one, and the child's
  // environment comes out sorted by name.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string s(*e);
    vars[s.substr(0, s.find('='))] = s;
  }
  for (const auto& e : env) {
    const auto eq = e.find('=');
    if (eq == std::string::npos) {
      // An entry without "=" is a name to remove; for example, "GOPATH" drops GOPATH whatever its
      // value.
      vars.erase(e);
    } else {
      vars[e.substr(0, eq)] = e;
    }
  }
  std::vector<char*> envp, args;
  // envp and args point into the strings of vars and argv, so those must stay alive until
  // posix_spawn has run.
  for (auto& [k, v] : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  // Once the parent's write ends are closed below, the read ends reach end of file as soon as
  // every writer on the child side has exited.
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (rc != 0) throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));
}

Subprocess::~Subprocess() {
  // status_ < 0 means the child was not yet reaped; it is killed and reaped so that neither a
  // running process nor a zombie outlives the object.
  if (status_ < 0 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

bool Subprocess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  nfds_t n = 0;
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  if (n == 0) return false;
  // A timeout or a poll error returns true without reading, so callers keep looping until their
  // own deadline.
  if (::poll(fds, n, static_cast<int>(timeout.count())) <= 0) return true;
  for (nfds_t i = 0; i < n; ++i) {
    // POLLHUP without POLLIN still needs a read, which returns 0 and closes that end.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    std::string& sink = fds[i].fd == outFd_ ? out_ : err_;
    // A read of 0 or an error sets the member to -1 before closing, so later polls skip that end.
    if (got > 0) {
      sink.append(buf, static_cast<size_t>(got));
    } else {
      (fds[i].fd == outFd_ ? outFd_ : errFd_) = -1;
      ::close(fds[i].fd);
    }
  }
  return true;
}

bool Subprocess::WaitForOutput(const std::function<bool(const std::string&, const std::string&)>& done,
                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(out_, err_)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // pump returns false only when both pipes are closed; the condition is then checked one last
    // time on the complete output.
    if (!pump(std::min(left, std::chrono::milliseconds(100)))) return done(out_, err_);
  }
  return true;
}

bool Subprocess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitForOutput([&](const std::string& o, const std::string&) { return o.find(text) != std::string::npos; },
                       timeout);
}

int Subprocess::Wait(std::chrono::milliseconds timeout) {
  if (status_ >= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reads until both pipes close; past the deadline the child is killed with SIGKILL and then
  // reaped below.
  while (outFd_ >= 0 || errFd_ >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      break;
    }
    pump(std::chrono::milliseconds(100));
  }
  int st = 0;
  ::waitpid(pid_, &st, 0);
  // Drains anything still buffered in the pipes after reaping, looping until both ends report end
  // of file.
  while (pump(std::chrono::milliseconds(0)) && (outFd_ >= 0 || errFd_ >= 0)) {
  }
  // A normal exit gives the exit code, and death by a signal gives 128 plus its number; for
  // example, SIGKILL (9) after a timeout gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

int Subprocess::Stop() {
  // SIGTERM goes only to a child not yet reaped; Wait then returns either the cached status or the
  // new one.
  if (status_ < 0) ::kill(pid_, SIGTERM);
  return Wait();
}

std::string BuildDir() {
  const char* dir = std::getenv("IMGPRESS_BUILD_DIR");
  // Without IMGPRESS_BUILD_DIR, the tests must be run from the build directory.
  return dir ? dir : ".";
}

// Binds port 0 on loopback so the kernel assigns a port, reads the number back and closes the
// socket; the caller gets a number, not a held socket.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace testing_support
