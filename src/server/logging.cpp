#include "server/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "app/util/log.hpp"
#include "app/util/panic.hpp"
#include "server/log_line.hpp"

namespace server {
namespace {

// The process-wide record counter; the first record is number 1.
std::atomic<std::uint64_t> recordCounter{0};

}  // namespace

std::shared_ptr<const util::LogWriter> SetupLogging(const conf::cfg& c, const char* logFile) {
  std::vector<int> fds;
  if (c.Debug) {
    const int fd = ::open(logFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    util::PanicIf(fd < 0 ? util::Error::Errno("open", logFile, errno) : util::Error());
    fds.push_back(fd);  // stays open for the life of the process
  }
  fds.push_back(STDOUT_FILENO);
  auto writer = std::make_shared<const util::LogWriter>(std::move(fds));

  auto sink = std::make_shared<WriterSink>(writer);
  sink->set_formatter(std::make_unique<LineFormatter>(&recordCounter));
  util::InstallLogDestination(sink, c.Debug ? util::level::kDebug : util::level::kInfo);
  return writer;
}

}  // namespace server
