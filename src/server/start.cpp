#include "server/start.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "app/cfg/cfg.hpp"
#include "app/cfg/flags.hpp"
#include "app/record/recover.hpp"
#include "app/record/store.hpp"
#include "app/task/log.hpp"
#include "app/task/task_manager.hpp"
#include "app/task/working_copy.hpp"
#include "app/util/img/exec.hpp"
#include "app/util/img/log.hpp"
#include "app/util/log.hpp"
#include "app/util/panic.hpp"
#include "app/util/path.hpp"
#include "app/web/local_guard.hpp"
#include "app/web/peer_check.hpp"
#include "app/web/log.hpp"
#include "app/web/request_log.hpp"
#include "app/web/routes.hpp"
#include "app/web/ws.hpp"
#include "server/logging.hpp"

namespace server {
namespace {

const util::Logger& mainLog() {
  static const util::Logger logger = util::NewModuleLogger("main");
  return logger;
}

// createModuleLoggers makes every subsystem's module logger; nothing is
// written until the logging set-up installs the destination.
void createModuleLoggers() {
  mainLog();
  img::Log();
  web::Log();
  web::WSLog();
  task::Log();
}

// The whole stop must be over within 5 s of the signal.
constexpr std::chrono::milliseconds kWorkersGrace{3000};
constexpr std::chrono::milliseconds kClientsGrace{1000};

// stopServer runs the clean stop on a thread of its own and ends the
// process with status 0: no new connections and no new compressions; the
// running tools are killed, so their workers put the originals back from
// the backups (synced) and end; WebSocket clients are closed with 1001.
// Workers still running at the deadline are abandoned.
[[noreturn]] void stopServer(web::HttpServer& server, int signal) {
  const auto start = std::chrono::steady_clock::now();
  server.StopAccepting();
  task::Manager->Stop();
  img::KillRunningTools();
  web::CloseEventChannel();
  const bool idle = task::Manager->WaitWorkers(start + kWorkersGrace);
  web::WaitEventChannelEmpty(std::chrono::steady_clock::now() + kClientsGrace);
  const char* name = signal == SIGINT ? "SIGINT" : "SIGTERM";
  if (idle) {
    IMGP_NOTICE(mainLog(), "Server stopped by {}", name);
  } else {
    IMGP_NOTICE(mainLog(), "Server stopped by {}; compressions that did not end in time were abandoned", name);
  }
  // Log lines are written straight to their descriptors; nothing is left to
  // flush, and the other threads must not run destructors under us.
  ::_exit(0);
}

// raiseFileLimit lifts the soft limit on open descriptors to the hard one:
// connections cost a descriptor each, and 1,024 is a common default.
void raiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// openRecord opens the durable record in the cache directory, settles every
// compression that a stop cut short (one log line per file) and hands the
// record to the image tasks. Runs before the router serves; a record that
// cannot be opened or read aborts the start.
void openRecord() {
  auto store = record::Store::Open(conf::CFG->CacheDir);
  util::PanicIf(store.Err());
  util::PanicIf(record::Recover(*store.Value(), util::JoinPath(conf::CFG->CacheDir, "backup"), mainLog()).Err());
  task::SetRecord(std::move(store).Value().release());  // lives as long as the process
  // The user's files are settled; what the tools were working on is not needed.
  if (const std::size_t left = task::WorkingCopy::SweepLeftovers(conf::CFG->CacheDir); left > 0) {
    IMGP_NOTICE(mainLog(), "Removed {} working copies left by an earlier run", left);
  }
}

}  // namespace

void startServer(const std::string& address) {
  const size_t colon = address.rfind(':');
  const std::string host = address.substr(0, colon);
  auto port = conf::ParseInt(address.substr(colon + 1));
  util::PanicIf(port.Err());
  // No host given: the loopback interface, unless IMGPRESS_LISTEN names another.
  std::vector<std::string> hosts{host};
  if (host.empty()) {
    auto chosen = web::ListenHosts();
    util::PanicIf(chosen.Err());
    hosts = std::move(chosen).Value();
  }
  // Only the processes of this user (and root, and IMGPRESS_ALLOW_UIDS) are served.
  auto peers = web::PeerCheck::FromEnvironment();
  util::PanicIf(peers.Err());
  auto listening = web::HttpServer::Listen(hosts, port.Value());
  util::PanicIf(listening.Err());
  web::HttpServer& server = *listening.Value();
  server.CheckPeers(std::move(peers).Value());
  // SIGTERM or SIGINT stops the server cleanly; a second one ends it at once.
  boost::asio::signal_set signals(server.Io(), SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    signals.async_wait([](const boost::system::error_code& ec2, int again) {
      if (ec2) return;
      img::KillRunningTools();
      ::signal(again, SIG_DFL);
      ::raise(again);
      ::_exit(128 + again);
    });
    std::thread([&server, signal] { stopServer(server, signal); }).detach();
  });
  util::PanicIf(server.Serve(web::Router(), web::MayWait));
}

int Run(int argc, char** argv) {
  raiseFileLimit();
  // 1. Configuration from the environment.
  conf::Init();
  // 2. Module loggers.
  createModuleLoggers();
  // 3. Task manager and its dispatcher.
  task::StartManager();
  // 4. Event channel: broadcaster and the task manager's callbacks.
  web::InitEventChannel();
  // 5. Logging set-up.
  web::SetLogWriter(SetupLogging(*conf::CFG));
  // 6. Command line.
  std::string binDir, cacheDir;
  std::int64_t port = 8080;
  conf::FlagSet flags(argc > 0 ? argv[0] : "imgpress");
  flags.String("binDir", &binDir, "dir for image processing executables");
  flags.String("cacheDir", &cacheDir, "dir for image backup and thumbnails");
  flags.Int("port", &port, "server port");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (flags.Parse(args, std::cerr) != conf::FlagSet::Outcome::kOk) return 2;
  if (!binDir.empty()) conf::CFG->BinDir = binDir;
  if (!cacheDir.empty()) conf::CFG->CacheDir = cacheDir;
  // 6b. The record: open it and settle what a stop cut short.
  openRecord();
  // 7. Start-up lines, on a task of their own.
  std::thread([port] {
    IMGP_NOTICE(mainLog(), "{}", conf::GoSyntax(*conf::CFG));
    IMGP_NOTICE(mainLog(), "Server Starting...");
    IMGP_NOTICE(mainLog(), "port={}", port);
  }).detach();
  // 8. Serve.
  startServer(fmt::format(":{}", port));
  return 0;
}

}  // namespace server
