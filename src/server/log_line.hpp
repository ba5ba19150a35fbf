#pragma once
// The log line layout of every module logger, as an spdlog formatter:
//
//   ESC[32m09:05:03.070 server.cpp:40        | NOTI 002ESC[0m |       main ▶ Server Starting...
//
// level colour, local time to the millisecond, "file:line" left-aligned in 20,
// " | ", the four-letter level, the record number in lower-case hex (at least
// three digits), the colour reset, " | ", the module right-aligned in 10,
// " ▶ ", the message, and a newline unless the message ends with one.

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "app/util/log_writer.hpp"

namespace server {

// LineFormatter numbers each record it formats from `counter`, one atomic
// step per record, so a record takes exactly one number however many
// destinations its line reaches.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(std::atomic<std::uint64_t>* counter) : counter_(counter) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(counter_); }

 private:
  std::atomic<std::uint64_t>* counter_;
};

// WriterSink hands each formatted line to the process log writer in one
// write, under the sink's lock, so lines never mix.
class WriterSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit WriterSink(std::shared_ptr<const util::LogWriter> writer) : writer_(std::move(writer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::shared_ptr<const util::LogWriter> writer_;
};

}  // namespace server
