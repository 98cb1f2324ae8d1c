#pragma once
// One recording logger for this test binary (the global logger is set once
// per process): lines as "LEVEL target: message".
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace tessaron::test {

class LogCapture final : public log::Logger {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.target) + ": " +
                     std::string(r.message));
  }
  void flush() override {}

  // Lines of `target` logged since `mark` (a count taken from mark()).
  std::vector<std::string> since(std::size_t mark, std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    const std::string prefix = " " + std::string(target) + ": ";
    for (std::size_t i = mark; i < lines_.size(); ++i)
      if (lines_[i].find(prefix) != std::string::npos) out.push_back(lines_[i]);
    return out;
  }
  std::size_t mark() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

  static LogCapture& get() {
    static LogCapture* capture = [] {
      auto owned = std::make_unique<LogCapture>();
      LogCapture* raw = owned.get();
      log::set_max_level(log::Level::Trace);
      log::set_logger(std::move(owned));
      return raw;
    }();
    return *capture;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tessaron::test
