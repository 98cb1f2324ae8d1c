#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/spawn.h"
#include "core/update/install.h"

namespace tessaron {
namespace {

std::optional<fs::path> appimage_path() {
  auto value = env_nonempty("APPIMAGE");
  if (!value) return std::nullopt;
  return fs::path(*value);
}

bool is_replaceable_appimage(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  return ::access(folder.c_str(), W_OK) == 0;
}

Status copy_into(int from, int to) {
  std::vector<char> block(256 * 1024);
  while (true) {
    ssize_t r = ::read(from, block.data(), block.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (r == 0) return {};
    if (!write_all(to, std::string_view(block.data(), static_cast<std::size_t>(r)))) return fail(errno_text(errno));
  }
}

Status replace_appimage(const fs::path& target, const fs::path& staged) {
  ScopedFd in(::open(staged.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(errno_text(errno));
  const fs::path tmp = target.parent_path() / ("." + target.filename().string() + ".update");
  ScopedFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700));
  if (!out.valid()) return fail(errno_text(errno));
  Status copied = copy_into(in.get(), out.get());
  if (copied && ::fsync(out.get()) != 0) copied = fail(errno_text(errno));
  if (copied && ::fchmod(out.get(), 0755) != 0) copied = fail(errno_text(errno));
  if (copied && ::close(out.release()) != 0) copied = fail(errno_text(errno));
  if (copied && ::rename(tmp.c_str(), target.c_str()) != 0) copied = fail(errno_text(errno));
  if (!copied) {
    out.reset();
    ::unlink(tmp.c_str());
    return copied;
  }
  // The rename itself is durable only once the folder is flushed.
  ScopedFd dir(::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

}  // namespace

InstallKind detect_install_kind() {
  auto path = appimage_path();
  return path && is_replaceable_appimage(*path) ? InstallKind::Installer : InstallKind::Portable;
}

Result<std::optional<fs::path>> install_update(InstallKind kind, const fs::path& staged) {
  if (kind == InstallKind::Portable) return fail("This copy of Tessaron is updated by downloading the new version");
  auto target = appimage_path();
  if (!target) return fail("This copy of Tessaron is updated by downloading the new version");
  if (Status replaced = replace_appimage(*target, staged); !replaced) return fail(replaced.error());
  return std::optional<fs::path>(*target);
}

Status start_updated_program(const fs::path& program) {
  auto started = spawn_program({program.string()}, SpawnOptions{.environment = environment_with("TESSARON_RESTARTED", "1")});
  if (!started) return fail(started.error());
  return {};
}

}  // namespace tessaron
