#pragma once
// LogCapture: while it lives, every module logger delivers to it instead of
// the process output, and the test reads back what was logged (module,
// level and message text, without the line layout). Restores the empty
// destination when it goes away.

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/util/log.hpp"

namespace testing_support {

struct LogRecord {
  std::string module;
  spdlog::level::level_enum level;
  std::string text;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<sink>()) { util::InstallLogDestination(sink_, util::level::kInfo); }
  ~LogCapture() { util::InstallLogDestination(nullptr, util::level::kInfo); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> Records() const {
    std::lock_guard lock(sink_->recordsMu);
    return sink_->records;
  }

 private:
  struct sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex recordsMu;
    std::vector<LogRecord> records;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(recordsMu);
      records.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                         std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
  };

  std::shared_ptr<sink> sink_;
};

}  // namespace testing_support
