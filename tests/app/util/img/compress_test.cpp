/*
 * Tests for img::execute, which runs a named tool from the configured tool folder, and for the
 * wrappers that run each image tool on a file. ToolDir points conf::CFG at a config whose BinDir
 * is a fresh temporary folder, and each fake tool is a shell script written there. A test
 * therefore decides what the tool prints on each stream, how it exits and what it reports about
 * its own process. Results are checked through the Result's value and error text and through the
 * records LogCapture collects. Start failures, argument vectors, the working folder, inherited
 * descriptors and signals, parent death, concurrency and Cjpeg's writing are each covered.
 */
#include "app/util/img/compress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/cfg/cfg.hpp"
#include "app/util/img/exec.hpp"
#include "log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing_support::LogCapture;
using testing_support::LogRecord;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Copies the bytes as they are, NULs included.
std::string asText(const img::Bytes& b) { return std::string(b.begin(), b.end()); }

// ToolDir is a temporary tool directory that conf::CFG points at while the
// object lives; fake tools are small shell scripts written into it.
class ToolDir {
 public:
  // The previous CFG pointer is saved and restored by the destructor, so ToolDirs nest as long as
  // they end in reverse order.
  ToolDir() : saved_(conf::CFG) {
    cfg_.BinDir = dir_.path();
    // CFG now points at this object's own member; copying is deleted below, since a copy's
    // destructor would also restore CFG.
    conf::CFG = &cfg_;
  }
  ~ToolDir() { conf::CFG = saved_; }
  ToolDir(const ToolDir&) = delete;
  ToolDir& operator=(const ToolDir&) = delete;

  // Script writes an executable /bin/sh script `name` with the given body.
  void Script(const std::string& name, const std::string& body, mode_t mode = 0755) const {
    const std::string path = dir_ / name;
    // The "#!/bin/sh" line lets the script run directly; mode defaults to 0755 so it is
    // executable.
    WriteFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), mode);
  }

  // ToolPath is the text the runner logs for `name`.
  std::string ToolPath(const std::string& name) const { return dir_ / name; }
  // Joins a relative name onto the tool folder.
  std::string operator/(const std::string& rel) const { return dir_ / rel; }
  const std::string& Path() const { return dir_.path(); }
  // Changes only where the config says tools are; scripts already written stay in the temporary
  // folder.
  void SetBinDir(std::string binDir) { cfg_.BinDir = std::move(binDir); }

 private:
  TempDir dir_;
  conf::cfg cfg_;
  // The CFG value from before construction, put back by the destructor.
  conf::cfg* saved_;
};

// One run of `execute` on a fake tool: what it returns and what it logs.
struct OutcomeCase {
  const char* name;
  const char* script;
  std::string wantBytes;
  std::string wantErr;  // "" for no error
  // The logged line with "<tool>" standing for the tool path; "" for none.
  std::string wantLog;
};

// gtest prints a failing parameter through PrintTo, so reports show the case name instead of its
// bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class ExecuteOutcomeTest : public testing::TestWithParam<OutcomeCase> {};

TEST_P(ExecuteOutcomeTest, BytesErrorAndLogLine) {
  const OutcomeCase& c = GetParam();
  ToolDir tools;
  tools.Script("tool", c.script);
  LogCapture log;
  // No arguments are given, so the script's behaviour alone decides the outcome.
  auto r = img::execute("tool", {});

  // The value is checked even in error cases: after a nonzero exit or a signal it must be empty.
  EXPECT_EQ(asText(r.Value()), c.wantBytes);
  if (c.wantErr.empty()) {
    EXPECT_TRUE(r.Ok()) << r.Err().Message();
  } else {
    EXPECT_TRUE(r.Err().Is(c.wantErr)) << "got: " << r.Err().Message();
  }
  const auto records = log.Records();
  if (c.wantLog.empty()) {
    // The text after << is built only when the check fails, so front() is read only from a
    // non-empty list.
    EXPECT_TRUE(records.empty()) << records.front().text;
  } else {
    ASSERT_EQ(records.size(), 1u);
    std::string want = c.wantLog;
    // 6 is the length of "<tool>".
    want.replace(want.find("<tool>"), 6, tools.ToolPath("tool"));
    EXPECT_EQ(records[0].text, want);
    EXPECT_EQ(records[0].module, "img");
    EXPECT_EQ(records[0].level, util::level::kError);
  }
}

// Exit 0 with empty standard error gives the standard output, and standard input is empty, so wc
// counts 0. Exit 0 with text on standard error gives that text as both value and error, plus a
// "[TOOL] Err" line listing standard output as decimal bytes ('a' is 97, 'b' 98). A nonzero exit
// or a signal gives an empty value, an "exit status N" or "signal: ..." error, and a "[CMD]" line
// carrying standard error.
INSTANTIATE_TEST_SUITE_P(
    Runs, ExecuteOutcomeTest,
    testing::ValuesIn(std::vector<OutcomeCase>{
        {"ExitZeroClean", "printf 'abc'", "abc", "", ""},
        {"ExitZeroSilent", "exit 0", "", "", ""},
        {"StdinIsEmpty", "wc -c", "0\n", "", ""},
        {"WarningOnStderr", "printf 'ab'; printf 'warning: odd\\n' >&2", "warning: odd\n", "warning: odd\n",
         "[TOOL] Err <tool> : [97 98]"},
        {"WarningWithEmptyStdout", "printf 'w\\n\\n' >&2", "w\n\n", "w\n\n", "[TOOL] Err <tool> : []"},
        {"ExitThree", "printf 'out'; printf 'bad input\\n' >&2; exit 3", "", "exit status 3",
         "[CMD] <tool> : bad input\n"},
        {"Exit99", "exit 99", "", "exit status 99", "[CMD] <tool> : "},
        {"Exit255", "exit 255", "", "exit status 255", "[CMD] <tool> : "},
        {"Killed", "printf 'partial'; printf 'dying' >&2; kill -KILL $$", "", "signal: killed", "[CMD] <tool> : dying"},
        {"Terminated", "kill -TERM $$", "", "signal: terminated", "[CMD] <tool> : "},
    }),
    [](const testing::TestParamInfo<OutcomeCase>& p) { return std::string(p.param.name); });

TEST(Execute, StartFailures) {
  const struct {
    const char* name;
    std::function<void(ToolDir&)> arrange;
    const char* reason;
  } cases[] = {
      {"missing executable", [](ToolDir&) {}, "No such file or directory"},
      {"not executable", [](ToolDir& t) { t.Script("tool", "exit 0", 0644); }, "Permission denied"},
      {"a directory", [](ToolDir& t) { std::filesystem::create_directory(t / "tool"); }, "Permission denied"},
      {"missing tool directory", [](ToolDir& t) { t.SetBinDir(t / "nowhere"); }, "No such file or directory"},
  };
  for (const auto& c : cases) {
    ToolDir tools;
    c.arrange(tools);
    // Read after arrange, since one case moves BinDir to a folder that does not exist.
    const std::string toolPath = conf::CFG->BinDir + "/tool";
    LogCapture log;
    auto r = img::execute("tool", {});
    EXPECT_TRUE(r.Value().empty()) << c.name;
    // A start failure reads "fork/exec", the tool path, then the system's text; a folder in the
    // tool's place fails as Permission denied.
    EXPECT_EQ(r.Err().Message(), "fork/exec " + toolPath + ": " + c.reason) << c.name;
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    // Nothing reached standard error, so the line ends after " : ".
    EXPECT_EQ(records[0].text, "[CMD] " + toolPath + " : ") << c.name;
    EXPECT_EQ(records[0].level, util::level::kError) << c.name;
  }
}

// splitNul splits a record of NUL-terminated arguments.
std::vector<std::string> splitNul(const std::string& s) {
  // Each argument ends with a NUL, so the text is cut after each one and no empty last piece is
  // produced.
  std::vector<std::string> out;
  for (size_t at = 0; at < s.size();) {
    const size_t end = s.find('\0', at);
    out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

TEST(ToolOperations, ExactArgumentVectors) {
  ToolDir tools;
  // Every character a shell would treat specially, and a leading blank.
  const std::string path = tools / " my file 'single' \"double\" $HOME `x` \\ ;|&*?\n.img";
  WriteFile(path, "original");
  const struct {
    const char* executable;
    std::function<util::Result<img::Bytes>(const std::string&)> op;
    std::vector<std::string> args;
  } cases[] = {
      {"advpng", img::Advpng, {"-z", "-3", path}},
      {"advdef", img::Advdef, {"-z", "-3", path}},
      {"pngquant-mod", img::Pngquant, {path, "--output=" + path, "--quality=10-98", "-f"}},
      {"cjpeg-mod", img::Cjpeg, {"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "3", path}},
      {"gifsicle", img::Gifsicle, {"-O5", "--lossy=30", "-o", path, path}},
  };
  for (const auto& c : cases) {
    const std::string record = tools / (std::string("argv.") + c.executable);
    // The script writes $0 and every argument, each ended by NUL, into argv.<tool>, then prints
    // "out" so the run succeeds.
    tools.Script(c.executable, "printf '%s\\0' \"$0\" \"$@\" > '" + record + "'; printf 'out'");
    auto r = c.op(path);
    EXPECT_TRUE(r.Ok()) << c.executable << ": " << r.Err().Message();
    // $0 is the full path the tool was started by; the arguments each wrapper is expected to pass
    // follow it.
    std::vector<std::string> want = {tools.ToolPath(c.executable)};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(splitNul(ReadFile(record)), want) << c.executable;
  }
}

TEST(ToolOperations, RelativeImagePathNamesTheServersFileNotOneInTheToolDirectory) {
  ToolDir tools;
  testing_support::TempDir images;
  // Two files share a name: one under the test's working folder and one beside the tools, where
  // the tools run.
  WriteFile(images / "a.gif", "server's file");
  WriteFile(tools / "a.gif", "a file beside the tools");
  const std::string relative = std::filesystem::relative(images / "a.gif").string();
  // The path must be relative for the test to show anything.
  ASSERT_NE(relative.front(), '/');
  // $4 is the path that follows -o in gifsicle's vector.
  tools.Script("gifsicle", "printf x >> \"$4\"");
  ASSERT_TRUE(img::Gifsicle(relative).Ok());
  // The tool appended to the server's file, so the path it got names that file even though the
  // tool runs in the tool folder.
  EXPECT_EQ(ReadFile(images / "a.gif"), "server's filex");
  EXPECT_EQ(ReadFile(tools / "a.gif"), "a file beside the tools");
}

TEST(Execute, OpenMPToolsWaitPassivelyUnlessTheUserSaysOtherwise) {
  ToolDir tools;
  tools.Script("tool", "printf %s \"$OMP_WAIT_POLICY\"");
  auto r = img::execute("tool", {});
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  // In this test's environment the tool sees the variable set to passive.
  EXPECT_EQ(asText(r.Value()), "passive");
}

TEST(Execute, RunsInTheToolDirectory) {
  ToolDir tools;
  tools.Script("tool", "pwd -P");
  auto r = img::execute("tool", {});
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  // pwd -P resolves links, so the temporary folder is compared in canonical form.
  EXPECT_EQ(asText(r.Value()), std::filesystem::canonical(tools.Path()).string() + "\n");
}

TEST(Execute, RelativeToolDirectoryCountsFromTheServersDirectory) {
  ToolDir tools;
  tools.Script("tool", "pwd -P");
  tools.Script("fails", "exit 1");
  // Relative to the test process's working folder.
  const std::string relative = std::filesystem::relative(tools.Path()).string();
  ASSERT_NE(relative.front(), '/');
  tools.SetBinDir(relative);

  auto r = img::execute("tool", {});
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  // The tool still runs in the tool folder, so the relative BinDir was resolved from the test's
  // working folder.
  EXPECT_EQ(asText(r.Value()), std::filesystem::canonical(tools.Path()).string() + "\n");

  // The log shows the joined text, as configured.
  LogCapture log;
  EXPECT_TRUE(img::execute("fails", {}).Err().Is("exit status 1"));
  ASSERT_EQ(log.Records().size(), 1u);
  // The logged path is BinDir as configured, joined with "/fails", not resolved.
  EXPECT_EQ(log.Records()[0].text, "[CMD] " + relative + "/fails : ");
}

TEST(Execute, DrainsBothStreamsAtOnce) {
  // Each tool fills one pipe far beyond its capacity before it writes to
  // the other; a runner that read one stream to its end first would wait
  // for good.
  const std::string mib = "head -c 1048576 /dev/zero | tr '\\0' ";
  for (const std::string order : {"stderr first", "stdout first"}) {
    ToolDir tools;
    const std::string toErr = mib + "e >&2", toOut = mib + "o";
    // Either order must finish; the stream written first blocks the tool unless the runner reads
    // it while the other stream is still silent.
    tools.Script("tool", order == "stderr first" ? toErr + "\n" + toOut : toOut + "\n" + toErr);
    LogCapture log;
    auto r = img::execute("tool", {});
    // Standard output is 1 MiB of 'o'; exit 0 with text on standard error makes that text the
    // error.
    EXPECT_EQ(r.Value().size(), 1048576u) << order;
    EXPECT_EQ(r.Err().Message(), std::string(1048576, 'e')) << order;
    ASSERT_EQ(log.Records().size(), 1u) << order;
    // The TOOL line lists every byte of standard output ('o' is 111).
    std::string list = "[111";
    for (int i = 1; i < 1048576; ++i) list += " 111";
    list += "]";
    // EXPECT_TRUE on a comparison reports only false on failure, instead of printing both
    // multi-megabyte strings.
    EXPECT_TRUE(log.Records()[0].text == "[TOOL] Err " + tools.ToolPath("tool") + " : " + list) << order;
  }
}

TEST(Execute, ToolInheritsNoDescriptorAboveTwo) {
  // Descriptors opened without close-on-exec, as the server's sockets are.
  int leakedPipe[2];
  // Both are opened without close-on-exec, so only the runner can keep the tool from inheriting
  // them.
  ASSERT_EQ(::pipe(leakedPipe), 0);
  const int leakedSocket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leakedSocket, 0);

  ToolDir tools;
  // The shell itself keeps its script open on a descriptor of its own; every
  // other descriptor above 2 would have come from the server.
  tools.Script("tool", "ls -l /proc/$$/fd");
  auto r = img::execute("tool", {});
  ::close(leakedPipe[0]);
  ::close(leakedPipe[1]);
  ::close(leakedSocket);
  ASSERT_TRUE(r.Ok()) << r.Err().Message();

  std::istringstream lines(asText(r.Value()));
  int seen = 0;
  for (std::string line; std::getline(lines, line);) {
    // Lines without " -> ", such as the total line, name no descriptor.
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // The descriptor number is the word just before the arrow.
    const size_t nameStart = line.rfind(' ', arrow - 1) + 1;
    const int fd = std::stoi(line.substr(nameStart, arrow - nameStart));
    const std::string target = line.substr(arrow + 4);
    ++seen;
    // Standard input, output and error are expected.
    if (fd <= 2) continue;
    // Above 2, only the shell's own descriptor on its script may appear.
    EXPECT_EQ(target, tools.ToolPath("tool")) << "descriptor " << fd << " reached the tool: " << line;
  }
  // At least three descriptors were parsed, so an empty or unparsed listing cannot pass.
  EXPECT_GE(seen, 3) << r.Value().size();
}

TEST(Execute, ToolStartsWithDefaultSignalsAndNothingBlocked) {
  ToolDir tools;
  tools.Script("tool", "grep -E '^Sig(Ign|Blk)' /proc/$$/status");
  // The test process ignores SIGINT and blocks SIGTERM in this thread before starting the tool;
  // both are restored right after the run.
  struct sigaction ignore {}, oldInt {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &oldInt), 0);
  sigset_t term, oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &oldMask), 0);
  auto r = img::execute("tool", {});
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  const std::string text = asText(r.Value());
  // The tool starts with no signal blocked, although SIGTERM was blocked in the thread that ran
  // it.
  EXPECT_NE(text.find("SigBlk:\t0000000000000000\n"), std::string::npos) << text;
  const auto at = text.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << text;
  // Signals 32 and 33 belong to the C library, which lets no program change
  // them: whatever the environment that started the tests set stays.
  const std::uint64_t libcOwn = (1ull << 31) | (1ull << 32);
  // The 16 hex digits after "SigIgn:\t", 8 characters in, must show nothing else ignored, SIGINT
  // included.
  EXPECT_EQ(std::stoull(text.substr(at + 8, 16), nullptr, 16) & ~libcOwn, 0u) << text;
}

// A process that runs a tool is killed with SIGKILL, with no chance to end
// its tool: the tool ends with it. The test process adopts orphans while it
// runs (a child subreaper), so it can wait for the tool and see how it ended.
TEST(Execute, ToolDiesWithTheProcessThatStartedIt) {
  ToolDir tools;
  // The script writes its pid and then execs sleep, so the process keeping that pid is the tool
  // itself.
  tools.Script("tool", "echo $$ > \"$1\"; exec sleep 60");
  const std::string pidFile = tools / "tool.pid";
  // As a subreaper, the test process becomes the tool's parent once its starter dies.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  // The child acts as the server: execute blocks until the tool ends.
  if (server == 0) {
    (void)img::execute("tool", {pidFile});
    ::_exit(0);
  }
  pid_t tool = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls for up to 20 seconds until the pid file holds a whole line, ended by a newline.
  while (tool == 0 && std::chrono::steady_clock::now() < deadline) {
    try {
      const std::string text = ReadFile(pidFile);
      if (!text.empty() && text.back() == '\n') tool = std::stoi(text);
    } catch (...) {
    }
    if (tool == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(server, SIGKILL);
  int status = 0;
  ::waitpid(server, &status, 0);
  ASSERT_GT(tool, 0) << "the tool never started";

  // The orphaned tool is now the test process's child: reap it.
  pid_t got = 0;
  while (got == 0 && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10)) {
    // WNOHANG returns 0 while the tool still runs; the extra 10 seconds give it time to die.
    got = ::waitpid(tool, &status, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A tool still alive is killed and reaped here so it does not outlast the test.
  if (got == 0) ::kill(tool, SIGKILL), ::waitpid(tool, &status, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(got, tool) << "the tool outlived the process that started it";
  // The tool must have ended by SIGKILL, not by finishing its sleep.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(Execute, ConcurrentRunsKeepTheirOwnOutput) {
  ToolDir tools;
  // Each run sleeps so the runs overlap, then writes its index to both streams and exits with it
  // as its status.
  tools.Script("tool", "sleep 0.05; printf '%s' \"$1\"; printf '%s' \"$1\" >&2; exit \"$1\"");
  constexpr int kRuns = 8;
  std::vector<std::string> errors(kRuns);
  std::vector<std::thread> workers;
  for (int i = 0; i < kRuns; ++i) {
    workers.emplace_back([i, &errors] { errors[i] = img::execute("tool", {std::to_string(i)}).Err().Message(); });
  }
  for (auto& w : workers) w.join();
  // Run 0 exits 0 with "0" on standard error, so that text is its error.
  EXPECT_EQ(errors[0], "0");  // status 0 with "0" on standard error
  // Every other run reports its own status, which shows that no run took another's streams or
  // status.
  for (int i = 1; i < kRuns; ++i) EXPECT_EQ(errors[i], "exit status " + std::to_string(i));
}

TEST(Pngquant, Status99IsAnErrorCallersCanRecognise) {
  ToolDir tools;
  tools.Script("pngquant-mod", "exit 99");
  LogCapture log;
  auto r = img::Pngquant(tools / "a.png");
  // The error is recognised both by its whole text and by the part "status 99".
  EXPECT_TRUE(r.Err().Is("exit status 99"));
  EXPECT_TRUE(r.Err().Contains("status 99"));
  ASSERT_EQ(log.Records().size(), 1u);
  // Standard error was empty, so nothing follows " : ".
  EXPECT_EQ(log.Records()[0].text, "[CMD] " + tools.ToolPath("pngquant-mod") + " : ");
}

TEST(Gifsicle, OnlyAnExitZeroTooManyColorsWarningIsDropped) {
  // Only the exact lower-case too-many-colors warning with status 0 is dropped; any other text on
  // standard error, or a nonzero status, still fails.
  const struct {
    const char* stderrText;
    int status;
    const char* wantErr;  // nullptr: no error
  } cases[] = {
      {"gifsicle: warning: too many colors, using local colormaps\n", 0, nullptr},
      {"gifsicle: warning: too many colors, using local colormaps\n", 1, "exit status 1"},
      {"gifsicle: warning: Too Many Colors\n", 0, "gifsicle: warning: Too Many Colors\n"},
      {"gifsicle: read error\n", 0, "gifsicle: read error\n"},
      {"", 0, nullptr},
  };
  for (const auto& c : cases) {
    ToolDir tools;
    tools.Script("gifsicle", std::string("printf '%s' '") + c.stderrText + "' >&2; exit " + std::to_string(c.status));
    auto r = img::Gifsicle(tools / "a.gif");
    if (c.wantErr) {
      EXPECT_TRUE(r.Err().Is(c.wantErr)) << c.stderrText << " -> " << r.Err().Message();
    } else {
      EXPECT_TRUE(r.Ok()) << c.stderrText << " -> " << r.Err().Message();
      // With the warning dropped, the value still holds the standard error text, or nothing.
      EXPECT_EQ(asText(r.Value()), c.stderrText);
    }
  }
}

// stat follows links, and a failing stat is reported as a test failure.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Cjpeg, WritesTheOutputOverTheFileKeepingItsMode) {
  ToolDir tools;
  // The output holds a NUL, so it must be kept as 8 bytes, not cut at the NUL.
  tools.Script("cjpeg-mod", "printf 'NEW\\0JPEG'");
  const std::string path = tools / "photo.jpg";
  WriteFile(path, "the much longer original content");
  ::chmod(path.c_str(), 0600);
  auto r = img::Cjpeg(path);
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  // The file is cut to the 8 new bytes; none of the longer original remains.
  EXPECT_EQ(ReadFile(path), std::string("NEW\0JPEG", 8));
  EXPECT_EQ(asText(r.Value()), std::string("NEW\0JPEG", 8));
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(Cjpeg, CreatesAMissingFileWithTheUmaskApplied) {
  ToolDir tools;
  tools.Script("cjpeg-mod", "printf 'JPEG'");
  const std::string path = tools / "new.jpg";
  // A new file is expected to get 0666 less umask 027, that is 0640.
  const mode_t mask = ::umask(027);
  auto r = img::Cjpeg(path);
  ::umask(mask);
  ASSERT_TRUE(r.Ok()) << r.Err().Message();
  EXPECT_EQ(ReadFile(path), "JPEG");
  EXPECT_EQ(modeOf(path), 0640u);
}

TEST(Cjpeg, FailedRunsLeaveTheFileAlone) {
  // A warning, a nonzero exit, and exit 0 with no output each fail and leave the file's content as
  // it was.
  const struct {
    const char* name;
    const char* script;
    const char* wantErr;
  } cases[] = {
      {"warning", "printf 'JPEG'; printf 'careful\\n' >&2", "careful\n"},
      {"exit status", "printf 'JPEG'; exit 2", "exit status 2"},
      {"no output", "exit 0", "cjpeg-mod wrote no image"},
  };
  for (const auto& c : cases) {
    ToolDir tools;
    tools.Script("cjpeg-mod", c.script);
    const std::string path = tools / "photo.jpg";
    WriteFile(path, "original");
    auto r = img::Cjpeg(path);
    EXPECT_TRUE(r.Err().Is(c.wantErr)) << c.name << ": " << r.Err().Message();
    EXPECT_EQ(ReadFile(path), "original") << c.name;
  }
}

TEST(Cjpeg, WriteFailuresAreReturned) {
  ToolDir tools;
  tools.Script("cjpeg-mod", "printf 'JPEG'");
  const std::string dir = tools / "a-directory";
  std::filesystem::create_directory(dir);
  // A folder in the file's place fails at open; /dev/full accepts the open and fails the write
  // with ENOSPC.
  EXPECT_EQ(img::Cjpeg(dir).Err().Message(), "open " + dir + ": Is a directory");
  EXPECT_EQ(img::Cjpeg("/dev/full").Err().Message(), "write /dev/full: No space left on device");
}

}  // namespace
