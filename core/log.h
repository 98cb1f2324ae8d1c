#pragma once
// The logging facade. Every module logs through these macros with its
// target (module path, e.g. "tessaron_core::games"). Records more verbose
// than the maximum level are dropped before any text is formatted.
// Never log command lines, headers, bodies or tokens.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tessaron::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  const char* file = nullptr;  // nullptr: no source location
  unsigned line = 0;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Installs the global logger once; a second call drops `logger` and returns false.
bool set_logger(std::unique_ptr<Logger> logger);
Logger* logger();

void set_max_level(Level level);
inline std::atomic<int> g_max_level{0};
inline bool would_log(Level level) { return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed); }

void dispatch(Level level, std::string_view target, const char* file, unsigned line, std::string_view message);

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

}  // namespace tessaron::log

#define TESSARON_LOG(level, target, ...)                                                        \
  do {                                                                                          \
    if (::tessaron::log::would_log(level))                                                      \
      ::tessaron::log::dispatch(level, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define LOG_ERROR(target, ...) TESSARON_LOG(::tessaron::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) TESSARON_LOG(::tessaron::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) TESSARON_LOG(::tessaron::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) TESSARON_LOG(::tessaron::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) TESSARON_LOG(::tessaron::log::Level::Trace, target, __VA_ARGS__)
