#include "app/util/img/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "app/cfg/cfg.hpp"
#include "app/util/files.hpp"
#include "app/util/img/log.hpp"
#include "app/util/path.hpp"
#include "app/util/strings.hpp"

extern char** environ;

namespace img {
namespace {

// toolEnvironment is the server's environment, plus OMP_WAIT_POLICY=passive
// unless the user set a policy. Up to C + 1 tools run on C processors, and
// an OpenMP tool (pngquant) whose idle threads spin by default burns the CPU
// time the other tools need; passive waiting sleeps instead. Built once.
char* const* toolEnvironment() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    bool hasPolicy = false;
    for (char** e = environ; *e != nullptr; ++e) {
      out.emplace_back(*e);
      if (out.back().rfind("OMP_WAIT_POLICY=", 0) == 0) hasPolicy = true;
    }
    if (!hasPolicy) out.emplace_back("OMP_WAIT_POLICY=passive");
    return out;
  }();
  static const std::vector<char*> pointers = [] {
    std::vector<char*> out;
    for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
  }();
  return pointers.data();
}

// ownedFd closes its descriptor when it goes away.
class ownedFd {
 public:
  ownedFd() = default;
  explicit ownedFd(int fd) : fd_(fd) {}
  ownedFd(ownedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ownedFd& operator=(ownedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~ownedFd() { reset(); }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// runningTools is the registry of the tools running now, so a stopping server
// can end them. A pid stays registered until just before it is reaped, so a
// kill never reaches a recycled pid (an unreaped child keeps its pid). Once
// the server stops, a tool that starts is killed at once.
struct runningTools {
  std::mutex mu;
  std::set<pid_t> pids;
  bool stopped = false;

  static runningTools& get() {
    static runningTools* r = new runningTools;  // used until the process ends
    return *r;
  }
  void add(pid_t pid) {
    std::lock_guard lock(mu);
    if (stopped) {
      ::kill(pid, SIGKILL);
      return;
    }
    pids.insert(pid);
  }
  void remove(pid_t pid) {
    std::lock_guard lock(mu);
    pids.erase(pid);
  }
};

// child is a started tool process. Unless wait() has collected its status,
// the destructor kills and reaps it, so no path out of a run (an error or an
// exception) leaves a zombie or a stray tool behind.
class child {
 public:
  explicit child(pid_t pid) : pid_(pid) { runningTools::get().add(pid); }
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  ~child() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    runningTools::get().remove(pid_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // wait blocks until the process has ended; returns its wait status, or the
  // errno of a failed waitpid (the process then counts as gone: nothing else
  // can collect it either).
  std::pair<int, int> wait() {
    // Wait for the end without reaping, leave the registry, then reap.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    runningTools::get().remove(pid_);
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (got < 0) return {0, errno};
    return {status, 0};
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// spawnActions / spawnAttr own the posix_spawn set-up records.
struct spawnActions {
  posix_spawn_file_actions_t fa;
  spawnActions() { ::posix_spawn_file_actions_init(&fa); }
  ~spawnActions() { ::posix_spawn_file_actions_destroy(&fa); }
  spawnActions(const spawnActions&) = delete;
  spawnActions& operator=(const spawnActions&) = delete;
};

struct spawnAttr {
  posix_spawnattr_t attr;
  spawnAttr() { ::posix_spawnattr_init(&attr); }
  ~spawnAttr() { ::posix_spawnattr_destroy(&attr); }
  spawnAttr(const spawnAttr&) = delete;
  spawnAttr& operator=(const spawnAttr&) = delete;
};

// signalText describes the end of a process by a signal: "signal: killed".
std::string signalText(int status) {
  const int sig = WTERMSIG(status);
  const char* descr = ::sigdescr_np(sig);  // thread-safe, unlike strsignal
  std::string text = descr ? descr : "signal " + std::to_string(sig);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  text = "signal: " + text;
  if (WCOREDUMP(status)) text += " (core dumped)";
  return text;
}

// readSome appends what one read on `fd` yields to `into`; returns false at
// the end of the stream, and errno (non-zero) when the read failed.
std::pair<bool, int> readSome(int fd, Bytes& into) {
  constexpr size_t kChunk = 64 * 1024;
  const size_t had = into.size();
  into.resize(had + kChunk);
  ssize_t n;
  while ((n = ::read(fd, into.data() + had, kChunk)) < 0 && errno == EINTR) {
  }
  into.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
  if (n < 0) return {false, errno};
  return {n > 0, 0};
}

// drain reads both pipes at the same time until each has reached its end.
// Reading only one stream to its end before the other would let a tool that
// fills the unread pipe block for good, and the run with it.
util::Error drain(ownedFd& outFd, ownedFd& errFd, Bytes& out, Bytes& err) {
  const std::array<std::pair<ownedFd*, Bytes*>, 2> all = {{{&outFd, &out}, {&errFd, &err}}};
  while (outFd.get() >= 0 || errFd.get() >= 0) {
    std::array<pollfd, 2> fds{};
    std::array<std::pair<ownedFd*, Bytes*>, 2> streams{};
    nfds_t n = 0;
    for (const auto& stream : all) {
      if (stream.first->get() < 0) continue;
      streams[n] = stream;
      fds[n] = {stream.first->get(), POLLIN, 0};
      ++n;
    }
    if (::poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      return util::Error::Errno("poll", "tool output", errno);
    }
    for (nfds_t i = 0; i < n; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
      auto [more, readErr] = readSome(fds[i].fd, *streams[i].second);
      if (readErr != 0) return util::Error::Errno("read", "tool output", readErr);
      if (!more) streams[i].first->reset();
    }
  }
  return {};
}

// runOutcome is everything a run produced; `failure` is set when the tool
// did not start, could not be waited for, was killed or exited non-zero.
struct runOutcome {
  Bytes out;
  Bytes err;
  util::Error failure;
};

runOutcome run(const std::string& toolPath, const std::vector<std::string>& args, const std::string& workDir) {
  runOutcome r;
  const auto startFailure = [&](int errnum) {
    r.failure = util::Error::Errno("fork/exec", toolPath, errnum);
    return std::move(r);
  };

  // The child changes into the tool directory before it executes the tool,
  // and a relative tool path would then be looked up from there
  // ("src/src/advpng"), so it is anchored at the working directory first.
  auto program = util::AnchorAtWorkingDir(toolPath);
  if (!program.Ok()) {
    r.failure = program.Err();
    return r;
  }

  // Pipes are close-on-exec from birth: a tool started by another worker at
  // the same moment must not inherit this run's write ends, or this run
  // would wait for that tool's end as well as its own.
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return startFailure(errno);
  ownedFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return startFailure(errno);
  ownedFd errRead(errPipe[0]), errWrite(errPipe[1]);

  spawnActions actions;
  auto* fa = &actions.fa;
  int rc = ::posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa, outWrite.get(), STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa, errWrite.get(), STDERR_FILENO);
  // Descriptors that others opened without close-on-exec (the server's
  // sockets among them) must not reach the tool, or a client connection
  // would stay open as long as the tool runs.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1);
  if (rc == 0 && !workDir.empty()) rc = ::posix_spawn_file_actions_addchdir_np(fa, workDir.c_str());
  if (rc != 0) return startFailure(rc);

  // A disposition of "ignore" survives exec; the tool gets the defaults and
  // no blocked signals, whatever the server's threads use.
  spawnAttr attr;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  rc = ::posix_spawnattr_setsigdefault(&attr.attr, &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr.attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc != 0) return startFailure(rc);

  std::vector<std::string> argvText;
  argvText.reserve(args.size() + 1);
  argvText.push_back(toolPath);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argvText.size() + 1);
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.Value().c_str(), fa, &attr.attr, argv.data(), toolEnvironment());
  if (rc != 0) return startFailure(rc);
  child proc(pid);
  // Only the child may hold the write ends now; otherwise drain never sees
  // the end of either stream.
  outWrite.reset();
  errWrite.reset();

  util::Error drained = drain(outRead, errRead, r.out, r.err);
  if (drained) {
    r.failure = drained;
    return r;  // `proc` kills and reaps the tool
  }
  const auto [status, waitErr] = proc.wait();
  if (waitErr != 0) {
    r.failure = util::Error::Errno("wait", toolPath, waitErr);
  } else if (WIFSIGNALED(status)) {
    r.failure = util::Error::New(signalText(status));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    r.failure = util::Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return r;
}

}  // namespace

void KillRunningTools() {
  runningTools& r = runningTools::get();
  std::lock_guard lock(r.mu);
  r.stopped = true;
  for (const pid_t pid : r.pids) ::kill(pid, SIGKILL);
}

util::Result<Bytes> execute(const std::string& name, const std::vector<std::string>& args) {
  const std::string toolPath = util::JoinPath(conf::CFG->BinDir, name);
  runOutcome r = run(toolPath, args, conf::CFG->BinDir);
  const std::string_view errText(reinterpret_cast<const char*>(r.err.data()), r.err.size());
  if (r.failure) {
    IMGP_ERROR(Log(), "[CMD] {} : {}", toolPath, errText);
    return {Bytes{}, r.failure};
  }
  if (!r.err.empty()) {
    IMGP_ERROR(Log(), "[TOOL] Err {} : {}", toolPath, util::ByteList(r.out));
    util::Error warning = util::Error::New(std::string(errText));
    return {std::move(r.err), std::move(warning)};
  }
  return std::move(r.out);
}

}  // namespace img
