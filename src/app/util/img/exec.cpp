#include "app/util/img/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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

// spawnRequest is everything the child needs, prepared before it exists so
// that the child makes nothing but system calls.
struct spawnRequest {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* workDir;  // nullptr: stay
  int outFd;            // write ends of the two pipes
  int errFd;
  pid_t parent;
  int maxFd;                // for closing descriptors where close_range is missing
  volatile int errnum = 0;  // set by the child when it fails before exec
};

[[noreturn]] void childFail(spawnRequest* r, int errnum) {
  r->errnum = errnum;
  ::_exit(127);
}

// childMain runs in the new process, which shares the server's memory until
// it executes the tool (CLONE_VM | CLONE_VFORK, as posix_spawn does), on a
// stack of its own and with every signal blocked. Only async-signal-safe
// system calls here: no allocation, no lock, no C++ library.
int childMain(void* arg) {
  auto* r = static_cast<spawnRequest*>(arg);
  // Handlers are the server's and its memory is shared: none may run here.
  // Ignored signals would stay ignored in the tool. Everything goes back to
  // its default (SIGKILL, SIGSTOP and the C library's own signals refuse,
  // and an exec resets those anyway).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

  // The tool dies with the thread that started it, even when the server is
  // killed with SIGKILL and has no chance to end its tools. The signal
  // follows the starting *thread*: that is the worker, which waits for the
  // tool until it ends, so the two end together. If the server died before
  // this line, the tool is already an orphan and must not start.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(r, errno);
  if (::getppid() != r->parent) ::_exit(127);

  // Standard streams: /dev/null and the two pipes. Each source is first
  // moved above 2, so that putting one in place cannot overwrite another
  // (the server's own standard streams may be closed).
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullFd < 0) childFail(r, errno);
  const int in = ::fcntl(nullFd, F_DUPFD_CLOEXEC, 3);
  const int out = ::fcntl(r->outFd, F_DUPFD_CLOEXEC, 3);
  const int err = ::fcntl(r->errFd, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0 || err < 0) childFail(r, errno);
  if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
    childFail(r, errno);
  }
  // Descriptors that others opened without close-on-exec (the server's
  // sockets among them) must not reach the tool, or a client connection
  // would stay open as long as the tool runs.
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    for (int fd = 3; fd < r->maxFd; ++fd) ::close(fd);
  }
  if (r->workDir != nullptr && ::chdir(r->workDir) != 0) childFail(r, errno);

  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(r->program, r->argv, r->envp);
  childFail(r, errno);
}

// spawnTool starts the tool described by `r`; returns its pid, or -1 with
// the reason in `startErr` (the child, if one was made, is reaped).
pid_t spawnTool(spawnRequest& r, int& startErr) {
  constexpr size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    startErr = errno;
    return -1;
  }
  // No handler of the server may run in the child before its dispositions
  // are reset; the child starts with this thread's mask.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // CLONE_VFORK: this thread waits until the child has executed the tool or
  // failed, so `r` and the stack stay valid for as long as it needs them.
  const pid_t pid = ::clone(childMain, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &r);
  const int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) {
    startErr = cloneErr;
    return -1;
  }
  if (r.errnum != 0) {
    startErr = r.errnum;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return pid;
}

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

  std::vector<std::string> argvText;
  argvText.reserve(args.size() + 1);
  argvText.push_back(toolPath);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argvText.size() + 1);
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  struct rlimit files {};
  const int maxFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? static_cast<int>(files.rlim_cur)
                                                                                      : 65536;
  spawnRequest req{program.Value().c_str(), argv.data(), toolEnvironment(), workDir.empty() ? nullptr : workDir.c_str(),
                   outWrite.get(),          errWrite.get(), ::getpid(),      maxFd};
  int startErr = 0;
  const pid_t pid = spawnTool(req, startErr);
  if (pid < 0) return startFailure(startErr);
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
