#pragma once
// The built-in web-app origin. Each program links exactly one definition:
// the shipped one, or the loopback origin of the local stand-in service.
#include <string_view>

namespace tessaron {
std::string_view builtin_origin();
}
