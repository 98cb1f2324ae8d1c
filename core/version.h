/*
 * Both strings come from TESSARON_VERSION, which must be a string literal.
 */
#pragma once
#include <string_view>

namespace tessaron {
inline constexpr std::string_view kProductVersion = TESSARON_VERSION;
inline constexpr std::string_view kUserAgent = "TessaronDesktop/" TESSARON_VERSION;
}  // namespace tessaron
