#pragma once
// The process-wide logger behind the facade: one redacted line per record
// in cache_dir/"tessaron.log", rotated to "tessaron.old.log" above 2 MiB;
// error and warn records also become error reports (20 distinct messages
// per run at most). In debug mode lines go unredacted to stderr only.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/fs.h"
#include "core/log.h"
#include "core/reports.h"
#include "core/thread_annotations.h"

namespace tessaron {

// Records whose target starts with one of these never reach the log:
// Qt's own logging categories ("qt.qpa.xcb", "qt.webenginecontext", ...),
// which the Qt side forwards with the category as target, and the page
// console of the web view, which Qt reports under its category "js".
inline constexpr std::string_view kWindowShellTargetPrefix = "qt.";
inline constexpr std::string_view kWebViewBackEndTargetPrefix = "js";

inline constexpr std::uint64_t kLogRotateBytes = 2097152;
inline constexpr const char* kLogLevelVariable = "TESSARON_LOG";

// A level name ("off", "error", "warn", "info", "debug", "trace") in any
// letter case, the whole text; nothing for anything else.
std::optional<log::Level> parse_log_level(std::string_view text);

// The level from TESSARON_LOG; info (debug in debug mode) when it is
// missing or not exactly one level name.
log::Level log_level_from_env(bool debug);

// "2026-03-01T12:00:00Z INFO  tessaron_native: message", no line feed;
// invalid UTF-8 in the target or message becomes U+FFFD.
std::string format_log_line(std::chrono::system_clock::time_point when, log::Level level, std::string_view target,
                            std::string_view message);

// Opens `path` for appending (created 0600, close-on-exec); when the file
// is above 2 MiB it is rotated first, as leave_full_log_file does.
Result<ScopedFd> open_log_file(const fs::path& path);

// `fd` is open on a log file above 2 MiB. Under an advisory lock on that
// file: when it is still the file at `path` (same device and inode) it is
// renamed to "tessaron.old.log" beside it (errors ignored); then `path` is
// opened afresh. Nothing when the file has not grown past 2 MiB or the
// open fails: the caller keeps writing through `fd`.
std::optional<ScopedFd> leave_full_log_file(const fs::path& path, int fd);

class FileLogger final : public log::Logger {
 public:
  using Clock = std::chrono::system_clock::time_point (*)();

  struct LogFile {
    fs::path path;
    ScopedFd fd;
  };

  FileLogger(std::optional<LogFile> file, log::Level level, std::shared_ptr<ErrorReporter> reports, bool echo_stderr,
             Clock clock = &std::chrono::system_clock::now);

  bool enabled(log::Level level, std::string_view target) const override;
  // Any thread; never throws, never logs. A line reaches the file whole or
  // not at all (a short write on a full disk is cut off again).
  void log(const log::Record& record) override;
  void flush() override;

  log::Level level() const { return level_; }
  bool has_file() const { return file_.has_value(); }

 private:
  void write_to_file(std::string_view line);
  void make_report(const log::Record& record);

  // Set once at construction; its descriptor changes under file_mu_.
  std::optional<LogFile> file_;
  bool torn_ TESSARON_GUARDED_BY(file_mu_) = false;  // the file ends in a cut line
  log::Level level_;
  std::shared_ptr<ErrorReporter> reports_;
  std::set<std::string> reported_messages_ TESSARON_GUARDED_BY(report_mu_);
  bool echo_stderr_;
  Clock clock_;
  Mutex file_mu_;
  Mutex report_mu_;
};

// Builds the logger that init_file_logger installs, without installing it:
// level from TESSARON_LOG; in debug mode no file and no reporter; else the
// cache folder is created and "tessaron.log" in it opened.
std::unique_ptr<FileLogger> make_file_logger(const fs::path& cache_dir, std::shared_ptr<ErrorReporter> reporter,
                                             bool debug);

// Installs the logger once and sets the facade's maximum level to its
// level; a second call changes nothing.
void init_file_logger(const fs::path& cache_dir, std::shared_ptr<ErrorReporter> reporter, bool debug);

}  // namespace tessaron
