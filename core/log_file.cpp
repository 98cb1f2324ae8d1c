#include "core/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/env.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/utf8.h"

namespace tessaron {

std::optional<log::Level> parse_log_level(std::string_view text) {
  using log::Level;
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (ascii_iequal(text, name)) return level;
  }
  return std::nullopt;
}

log::Level log_level_from_env(bool debug) {
  if (auto text = env_text(kLogLevelVariable)) {
    if (auto level = parse_log_level(*text)) return *level;
  }
  return debug ? log::Level::Debug : log::Level::Info;
}

std::string format_log_line(std::chrono::system_clock::time_point when, log::Level level, std::string_view target,
                            std::string_view message) {
  // Every line passes here: a byte that isn't UTF-8 (a folder name, a
  // peer's text) would make the whole file unreadable as text later.
  return utf8::sanitize(
      fmt::format("{} {:<5} {}: {}", format_utc_timestamp(when), log::level_name(level), target, message));
}

namespace {

// A link at the log's name is not followed: lines would land in whatever
// file it points at.
ScopedFd open_for_append(const fs::path& path) { return open_no_follow(path, O_WRONLY | O_APPEND | O_CREAT); }

bool is_full(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kLogRotateBytes;
}

// An advisory lock on one open log file, held while a rotation is decided.
class RotationLock {
 public:
  explicit RotationLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~RotationLock() { ::flock(fd_, LOCK_UN); }
  RotationLock(const RotationLock&) = delete;
  RotationLock& operator=(const RotationLock&) = delete;

 private:
  int fd_;
};

// Appends `line` whole or not at all. A short write (a full disk) is cut
// off again while the file still ends with it; where that can't be done
// (another process wrote after it, or the log can't be cut) `torn` is set
// and the next line starts with a line feed, so no two lines are glued.
void append_whole_line(int fd, std::string_view line, bool& torn) {
  std::string ended;
  std::string_view data = line;
  if (torn) {
    ended.reserve(line.size() + 1);
    ended += '\n';
    ended += line;
    data = ended;
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == data.size()) {
    torn = false;
    return;
  }
  if (done == 0) return;
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  struct stat st {};
  if (end >= static_cast<off_t>(done) && ::fstat(fd, &st) == 0 && st.st_size == end &&
      ::ftruncate(fd, end - static_cast<off_t>(done)) == 0)
    return;
  torn = data[done - 1] != '\n';
}

}  // namespace

std::optional<ScopedFd> leave_full_log_file(const fs::path& path, int fd) {
  // Another process on the same log may have seen it full too. Whoever
  // holds the lock first renames it; the others find another file at the
  // path and only reopen, so the old log is never replaced by the new one.
  RotationLock lock(fd);
  struct stat open_st {
  }, path_st{};
  const bool at_path = ::fstat(fd, &open_st) == 0 && ::stat(path.c_str(), &path_st) == 0 &&
                       open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
  if (at_path) {
    if (static_cast<std::uint64_t>(open_st.st_size) <= kLogRotateBytes) return std::nullopt;
    const fs::path old = path.parent_path() / "tessaron.old.log";
    [[maybe_unused]] const int ignored = ::rename(path.c_str(), old.c_str());
  }
  ScopedFd fresh = open_for_append(path);
  if (!fresh.valid()) return std::nullopt;
  return fresh;
}

Result<ScopedFd> open_log_file(const fs::path& path) {
  ScopedFd fd = open_for_append(path);
  if (!fd.valid()) return fail("Couldn't open the log file " + path.string() + " (" + errno_text(errno) + ")");
  if (is_full(fd.get())) {
    if (auto fresh = leave_full_log_file(path, fd.get())) return std::move(*fresh);
  }
  return fd;
}

FileLogger::FileLogger(std::optional<LogFile> file, log::Level level, std::shared_ptr<ErrorReporter> reports,
                       bool echo_stderr, Clock clock)
    : file_(std::move(file)), level_(level), reports_(std::move(reports)), echo_stderr_(echo_stderr), clock_(clock) {}

bool FileLogger::enabled(log::Level level, std::string_view target) const {
  // Smaller numbers are more severe: with level_ at Info (3), Error (1) passes and Debug (4)
  // doesn't.
  return level != log::Level::Off && static_cast<int>(level) <= static_cast<int>(level_) &&
         !target.starts_with(kWindowShellTargetPrefix) && !target.starts_with(kWebViewBackEndTargetPrefix);
}

void FileLogger::log(const log::Record& record) {
  if (!enabled(record.level, record.target)) return;
  try {
    std::string line = format_log_line(clock_(), record.level, record.target, record.message);
    if (echo_stderr_) {
      line += '\n';
      write_all(STDERR_FILENO, line);
      // The line feed is taken off again so that the file copy below ends in exactly one.
      line.pop_back();
    }
    if (file_) {
      // Redacted before the lock: the lock only covers the size test, the
      // rotation and the one write.
      std::string redacted = redact(line);
      redacted += '\n';
      write_to_file(redacted);
    }
    if (reports_ && (record.level == log::Level::Error || record.level == log::Level::Warn)) make_report(record);
  } catch (...) {
    // Out of memory while formatting: the record is lost, the caller goes on.
  }
}

void FileLogger::write_to_file(std::string_view line) {
  MutexLock lock(file_mu_);
  try {
    if (is_full(file_->fd.get())) {
      if (auto fresh = leave_full_log_file(file_->path, file_->fd.get())) {
        file_->fd = std::move(*fresh);
        torn_ = false;
      }
    }
  } catch (...) {
    // A failed rotation keeps writing through the old handle.
  }
  append_whole_line(file_->fd.get(), line, torn_);
}

void FileLogger::make_report(const log::Record& record) {
  MutexLock lock(report_mu_);
  try {
    const std::string message(record.message);
    if (reported_messages_.size() >= 20 || reported_messages_.contains(message)) return;
    reported_messages_.insert(message);
    const std::string details = fmt::format("Logged by {} ({}:{})", record.target, record.file ? record.file : "?",
                                            record.file ? record.line : 0);
    write_report(*reports_, record.level == log::Level::Error ? "error" : "warning", message, details);
    kick_report_sender(reports_);
  } catch (...) {
  }
}

void FileLogger::flush() { MutexLock lock(file_mu_); }

std::unique_ptr<FileLogger> make_file_logger(const fs::path& cache_dir, std::shared_ptr<ErrorReporter> reporter,
                                             bool debug) {
  const log::Level level = log_level_from_env(debug);
  if (debug) return std::make_unique<FileLogger>(std::nullopt, level, nullptr, true);
  [[maybe_unused]] const Status dirs = create_private_dirs(cache_dir);
  std::optional<FileLogger::LogFile> file;
  const fs::path path = cache_dir / "tessaron.log";
  // When opening fails, the logger is still built without a file, and errors and warnings still
  // become reports.
  if (auto fd = open_log_file(path)) file = FileLogger::LogFile{path, std::move(*fd)};
  return std::make_unique<FileLogger>(std::move(file), level, std::move(reporter), false);
}

void init_file_logger(const fs::path& cache_dir, std::shared_ptr<ErrorReporter> reporter, bool debug) {
  auto logger = make_file_logger(cache_dir, std::move(reporter), debug);
  // The level is read before the move empties the pointer. Until the maximum is raised from 0, the
  // facade drops even Error records.
  const log::Level level = logger->level();
  if (log::set_logger(std::move(logger))) log::set_max_level(level);
}

}  // namespace tessaron
