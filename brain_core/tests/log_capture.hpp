// Captures what one spdlog logger writes during a test.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brain_core {

struct CapturedLog {
  spdlog::level::level_enum level;
  std::string logger;
  std::string message;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<CapturedLog> records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                        std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<CapturedLog> records_;
};

// Attaches a capture sink to `logger` for the scope's life; the logger's
// other sinks are silenced meanwhile so test output stays clean.
class LogCapture {
 public:
  explicit LogCapture(std::shared_ptr<spdlog::logger> logger)
      : logger_(std::move(logger)), sink_(std::make_shared<CaptureSink>()) {
    saved_sinks_ = logger_->sinks();
    saved_level_ = logger_->level();
    logger_->sinks() = {sink_};
    logger_->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    logger_->sinks() = saved_sinks_;
    logger_->set_level(saved_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLog> records() { return sink_->records(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<CaptureSink> sink_;
  std::vector<spdlog::sink_ptr> saved_sinks_;
  spdlog::level::level_enum saved_level_;
};

}  // namespace brain_core
