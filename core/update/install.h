#pragma once
// How this copy is installed, and installing a verified update over it.
// An AppImage updates itself: the new file replaces it and is started again
// once the event loop has ended. Any other copy is updated by hand.
#include <optional>

#include "core/fs.h"
#include "core/result.h"
#include "core/update/manifest.h"

namespace tessaron {

// `Installer` when APPIMAGE names a regular file in a folder we may write;
// `Portable` otherwise.
InstallKind detect_install_kind();

// Installs the verified file `staged` for `kind` and returns the program
// to start once the loop has ended (none: nothing to start). For an
// AppImage the file is copied beside it, flushed, made 0755 and renamed over
// it, so a failure leaves the old one whole. A portable copy fails with
// "This copy of Tessaron is updated by downloading the new version".
// Blocks on disk I/O; UI thread.
Result<std::optional<fs::path>> install_update(InstallKind kind, const fs::path& staged);

// Starts `program` with TESSARON_RESTARTED=1 added to this environment,
// without waiting for it and without a shell. Fails with the system's
// reason.
Status start_updated_program(const fs::path& program);

}  // namespace tessaron
