#pragma once
// How this copy is installed, and installing a verified update over it.
// An AppImage that this process runs from updates itself: the new file
// replaces it and is started again once the event loop has ended. Any other
// copy is updated by hand.
#include <cstdint>
#include <optional>

#include "core/fs.h"
#include "core/result.h"
#include "core/update/manifest.h"

namespace tessaron {

// `Installer` when this process runs from the AppImage that APPIMAGE names
// (the executable lies inside the image the runtime mounted at APPDIR), that
// file is a regular file of ours, and its folder lets us replace it safely
// (may_replace_in_folder); `Portable` otherwise.
InstallKind detect_install_kind();

// Owner and mode of a file system entry.
struct EntryFacts {
  std::uint32_t uid = 0;
  std::uint32_t mode = 0;  // st_mode
};

// Whether `user` may replace `file` in `folder` by a rename without anyone
// else being able to swap what is there: a folder that others may write to
// counts only when it is sticky and ours, and in a sticky folder the rename
// needs the folder or the file to be ours (or root). Write access to the
// folder is checked separately.
bool may_replace_in_folder(const EntryFacts& folder, const EntryFacts& file, std::uint32_t user);

// Installs the verified file `staged` for `kind` and returns the program
// to start once the loop has ended (none: nothing to start). For an
// AppImage the file is copied to a new, exclusively created file beside it,
// flushed, made 0755 and renamed over it, so a failure leaves the old one
// whole; the kind is checked again first. A portable copy fails with
// "This copy of Tessaron is updated by downloading the new version".
// Blocks on disk I/O; UI thread.
Result<std::optional<fs::path>> install_update(InstallKind kind, const fs::path& staged);

// Starts `program` with TESSARON_RESTARTED=1 added to this environment,
// without waiting for it and without a shell. Fails with the system's
// reason.
Status start_updated_program(const fs::path& program);

}  // namespace tessaron
