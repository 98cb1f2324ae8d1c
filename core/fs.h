#pragma once
// File helpers: private folders, whole-file reads, and writes that are never
// seen half done. Every descriptor is opened close-on-exec.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.h"

namespace tessaron {

namespace fs = std::filesystem;

// Creates `dir` and its missing parents, each new one with mode 0700.
// Succeeds when the folder already exists.
Status create_private_dirs(const fs::path& dir);

// Whether an existing `dir` may hold the user's data: a folder (a link to
// one counts) of the effective user that group and others can't write to.
// Succeeds when nothing is there. The error is one sentence that names the
// folder and why.
Status check_private_dir(const fs::path& dir);

// The whole content of a regular file. Fails on a missing file, a folder,
// or a read error, with the system's reason.
Result<std::string> read_file(const fs::path& path);

// Writes `data` to `tmp` (made anew, 0600, after removing whatever has that
// name, so never through a link), flushes it to disk and renames it over
// `path`. On failure `path` is untouched; a failed rename leaves `tmp`
// behind. Without `durable` the write-back is only started, not waited
// for: readers still see the old or the new text whole, and the disk has
// it seconds later rather than before the call returns.
Status write_file_atomic(const fs::path& path, const fs::path& tmp, std::string_view data, bool durable = true);

// Writes `data` to `path` (created 0600 or emptied) directly; a link at
// `path` fails (ELOOP) and its target stays as it was.
Status write_file(const fs::path& path, std::string_view data);

// Writes all of `data` to `fd`, retrying on EINTR and short writes.
bool write_all(int fd, std::string_view data);

// Opens /dev/null on each of descriptors 0-2 that is closed, so that no
// file opened later becomes standard input, output or error (whatever a
// library prints to stderr would land in it). Call first in main, before
// anything is opened; descriptors that are open stay as they are.
void ensure_standard_descriptors();

// RAII owner of a file descriptor.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& o) noexcept : fd_(o.release()) {}
  ScopedFd& operator=(ScopedFd&& o) noexcept;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) of `path` with `flags`, close-on-exec, mode 0600 when created,
// never through a link at the last name (fails with ELOOP); retries EINTR.
// errno tells why an invalid descriptor came back.
ScopedFd open_no_follow(const fs::path& path, int flags);

// Creates `path` as a new empty file (mode 0666 less the umask), never
// following a link at it. No error when made; std::errc::file_exists when
// the name is taken (a dangling link included), else the system's reason.
std::error_code create_new_file(const fs::path& path);

// "strerror" text of an errno value, for log lines and error sentences.
std::string errno_text(int err);

}  // namespace tessaron
