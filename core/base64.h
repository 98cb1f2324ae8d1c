#pragma once
// Standard Base64 (RFC 4648, alphabet "A-Za-z0-9+/", "=" padding).
#include <string>
#include <string_view>

namespace tessaron {

// The padded Base64 text of `bytes`.
std::string base64_encode(std::string_view bytes);

}  // namespace tessaron
