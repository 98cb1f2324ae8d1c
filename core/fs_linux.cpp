#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/fs.h"

namespace tessaron {

ScopedFd& ScopedFd::operator=(ScopedFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void ScopedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void ensure_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Not close-on-exec: programs we start inherit 0-2. The lowest free
    // descriptor is this one, since those below it are open by now.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) return;
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::error_code create_new_file(const fs::path& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return {};
    }
    if (errno != EINTR) return std::error_code(errno, std::generic_category());
  }
}

Status check_private_dir(const fs::path& dir) {
  struct stat st {};
  // What can't be reached can't be used either; its users fail as before.
  if (::stat(dir.c_str(), &st) != 0) return {};
  const std::string refused = "Tessaron won't use the folder " + dir.string() + ": ";
  if (!S_ISDIR(st.st_mode)) return fail(refused + "it is not a folder");
  // Root too: a folder that another user made first is theirs to read and change.
  if (st.st_uid != ::geteuid())
    return fail(refused + "it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail(refused + "other users can write to it");
  return {};
}

ScopedFd open_no_follow(const fs::path& path, int flags) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EINTR) return ScopedFd(fd);
  }
}

Status create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // Parents come first, as mkdir makes one level only; the recursion ends at an existing folder,
  // an empty path or a path that is its own parent.
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    Status up = create_private_dirs(parent);
    if (!up) return up;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("Couldn't create the folder " + dir.string() + " (" + errno_text(errno) + ")");
  }
  // EEXIST passes the check above, whether another process made the folder meanwhile or a plain
  // file has the name; this tells the two apart.
  if (!fs::is_directory(dir, ec)) return fail("Couldn't create the folder " + dir.string() + " (it is not a folder)");
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string out;
  // The size is only a hint: files under /proc report 0 yet have content, so the loop reads until
  // end of file.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Status write_file(const fs::path& path, std::string_view data) {
  ScopedFd fd = open_no_follow(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd.valid()) return fail(errno_text(errno));
  if (!write_all(fd.get(), data)) return fail(errno_text(errno));
  if (::close(fd.release()) != 0) return fail(errno_text(errno));
  return {};
}

Status write_file_atomic(const fs::path& path, const fs::path& tmp, std::string_view data, bool durable) {
  {
    ScopedFd fd = open_no_follow(tmp, O_WRONLY | O_CREAT | O_EXCL);
    // A name left by a failed save (or put there by someone else) goes;
    // unlinking drops a link itself, never what it points at.
    if (!fd.valid() && errno == EEXIST && ::unlink(tmp.c_str()) == 0)
      fd = open_no_follow(tmp, O_WRONLY | O_CREAT | O_EXCL);
    if (!fd.valid()) return fail(errno_text(errno));
    if (!write_all(fd.get(), data)) return fail(errno_text(errno));
    if (durable && ::fsync(fd.get()) != 0) return fail(errno_text(errno));
    // Only a hint: not every file system takes it.
    if (!durable) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (::close(fd.release()) != 0) return fail(errno_text(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno_text(errno));
  return {};
}

}  // namespace tessaron
