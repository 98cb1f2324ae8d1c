/*
 * Swaps the running AppImage for a staged update and starts a program again. running_appimage
 * decides whether the image can be replaced; detect_install_kind and install_update both ask it,
 * so the answer is worked out again at install time. The new bytes go into a temporary file beside
 * the target and take the target's name by a rename, so a failed copy leaves the old program in
 * place.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/appimage.h"
#include "core/spawn.h"
#include "core/update/install.h"

namespace tessaron {
namespace {

constexpr const char* kPortableError = "This copy of Tessaron is updated by downloading the new version";

// The AppImage this process runs from, when it may replace itself.
std::optional<fs::path> running_appimage() {
  auto image = running_appimage_file();
  if (!image) return std::nullopt;
  const fs::path file(*image);
  if (!file.is_absolute()) return std::nullopt;
  struct stat file_st {};
  // lstat looks at the name itself, so a symlink is turned away: a rename over it would replace
  // the link and leave the file behind it untouched.
  if (::lstat(file.c_str(), &file_st) != 0 || !S_ISREG(file_st.st_mode)) return std::nullopt;
  const std::uint32_t user = ::geteuid();
  if (file_st.st_uid != user) return std::nullopt;
  const fs::path folder = file.parent_path();
  struct stat folder_st {};
  if (::stat(folder.c_str(), &folder_st) != 0 || !S_ISDIR(folder_st.st_mode)) return std::nullopt;
  if (!may_replace_in_folder({folder_st.st_uid, folder_st.st_mode}, {file_st.st_uid, file_st.st_mode}, user))
    return std::nullopt;
  // Asks the kernel with the effective ids, matching geteuid above; mode bits alone don't show a
  // read-only mount.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0) return std::nullopt;
  return file;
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
  // A fresh name, created exclusively: whatever else is in the folder
  // (a planted link included) is never opened.
  std::string name = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  ScopedFd out(::mkostemp(name.data(), O_CLOEXEC));
  if (!out.valid()) return fail(errno_text(errno));
  // mkostemp has by now put the real letters in place of the X's.
  const fs::path tmp = name;
  // Each step below runs only while copied still holds success, so the first error is the one
  // returned, and the rename comes after the flush, the mode and the close.
  Status copied = copy_into(in.get(), out.get());
  if (copied && ::fsync(out.get()) != 0) copied = fail(errno_text(errno));
  // mkostemp creates the file without execute bits.
  if (copied && ::fchmod(out.get(), 0755) != 0) copied = fail(errno_text(errno));
  // release gives up ownership, so the descriptor isn't closed a second time.
  if (copied && ::close(out.release()) != 0) copied = fail(errno_text(errno));
  if (copied && ::rename(tmp.c_str(), target.c_str()) != 0) copied = fail(errno_text(errno));
  if (!copied) {
    out.reset();
    ::unlink(tmp.c_str());
    return copied;
  }
  // The rename itself is durable only once the folder is flushed.
  ScopedFd dir(
      ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

}  // namespace

InstallKind detect_install_kind() { return running_appimage() ? InstallKind::Installer : InstallKind::Portable; }

// A folder that group or others can write passes only when it is sticky and belongs to the user:
// mode 01777 owned by root fails for user 1000, the same mode owned by 1000 passes.
bool may_replace_in_folder(const EntryFacts& folder, const EntryFacts& file, std::uint32_t user) {
  const bool sticky = (folder.mode & S_ISVTX) != 0;
  if ((folder.mode & (S_IWGRP | S_IWOTH)) != 0 && !(sticky && folder.uid == user)) return false;
  if (sticky && user != 0 && folder.uid != user && file.uid != user) return false;
  return true;
}

Result<std::optional<fs::path>> install_update(InstallKind kind, const fs::path& staged) {
  if (kind == InstallKind::Portable) return fail(kPortableError);
  auto target = running_appimage();
  if (!target) return fail(kPortableError);
  if (Status replaced = replace_appimage(*target, staged); !replaced) return fail(replaced.error());
  return std::optional<fs::path>(*target);
}

Status start_updated_program(const fs::path& program) {
  auto started =
      spawn_program({program.string()}, SpawnOptions{.environment = environment_with("TESSARON_RESTARTED", "1")});
  if (!started) return fail(started.error());
  return {};
}

}  // namespace tessaron
