#pragma once
// The AppImage this process runs from, if any.
#include <optional>

#include "core/fs.h"

namespace tessaron {

// APPIMAGE, when this process runs from inside the image that the AppImage
// runtime mounted (APPDIR). A copy that inherited APPIMAGE from another
// program's terminal gets none: that names the other program's file.
std::optional<fs::path> running_appimage_file();

}  // namespace tessaron
