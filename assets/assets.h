#pragma once
// The files of assets/, embedded at build time.
#include <optional>
#include <string_view>

namespace tessaron {
// The bytes of the asset at `name` (path below assets/files/), or nothing.
std::optional<std::string_view> asset(std::string_view name);

// The same for an asset the program is built with: one that is missing is a
// fault of the build, and panics ("<name> is not embedded").
std::string_view required_asset(std::string_view name);
}  // namespace tessaron
