#pragma once
// A logger that keeps every record as "LEVEL target message", installed
// once per test program as the global logger at the most verbose level.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace tessaron::test {

class RecordingLogger final : public log::Logger {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.target) + " " +
                     std::string(r.message));
  }
  void flush() override {}
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines logged since the last take.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }
  // A count to pass to since(); other threads may go on logging meanwhile.
  std::size_t mark() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  // The lines of `target` logged since `mark` (and no take() in between).
  std::vector<std::string> since(std::size_t mark, std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    const std::string prefix = std::string(target) + " ";
    for (std::size_t i = mark; i < lines_.size(); ++i) {
      const std::string_view after_level = std::string_view(lines_[i]).substr(lines_[i].find(' ') + 1);
      if (after_level.starts_with(prefix)) out.push_back(lines_[i]);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The program's recording logger; null when another logger was installed first.
inline RecordingLogger* recording_logger() {
  static RecordingLogger* logger = [] {
    auto owned = std::make_unique<RecordingLogger>();
    RecordingLogger* raw = owned.get();
    log::set_max_level(log::Level::Trace);
    return log::set_logger(std::move(owned)) ? raw : nullptr;
  }();
  return logger;
}

}  // namespace tessaron::test
