#pragma once
// The files of assets/, embedded at build time.
#include <optional>
#include <string_view>

namespace tessaron {
// The bytes of the asset at `name` (path below assets/), or nothing.
std::optional<std::string_view> asset(std::string_view name);
}
