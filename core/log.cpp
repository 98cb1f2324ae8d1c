/*
 * Holds the process-wide logger pointer and passes records to it. A record that gets past the
 * macros' level test reaches dispatch, which builds it only if a logger is installed and that
 * logger's own filter accepts it.
 */
#include "core/log.h"

namespace tessaron::log {
namespace {
// Set once and never freed: threads may log until the process ends.
std::atomic<Logger*> g_logger{nullptr};
}  // namespace

bool set_logger(std::unique_ptr<Logger> logger) {
  Logger* expected = nullptr;
  // The exchange succeeds only while the pointer is null, so one of several racing callers wins.
  // Ownership is released after that; a loser's unique_ptr still destroys its logger.
  if (!g_logger.compare_exchange_strong(expected, logger.get())) return false;
  logger.release();
  return true;
}

Logger* logger() { return g_logger.load(std::memory_order_acquire); }

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }

void dispatch(Level level, std::string_view target, const char* file, unsigned line, std::string_view message) {
  Logger* l = logger();
  if (l == nullptr || !l->enabled(level, target)) return;
  l->log(Record{level, target, message, file, line});
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

}  // namespace tessaron::log
