#pragma once
// Base64 with the standard alphabet and padding (RFC 4648), the one codec
// of the project. The decoder is strict: OpenSSL's is lax about white
// space, missing padding and stray bits.
#include <optional>
#include <string>
#include <string_view>

namespace tessaron {

// The padded standard form of `bytes`.
std::string base64_encode(std::string_view bytes);

// The bytes of `text`, or nothing unless `text` is canonical: a multiple of
// four characters of the standard alphabet, at most two "=" and only at the
// end, and zero bits in what the padding leaves unused.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tessaron
