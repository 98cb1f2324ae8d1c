#pragma once
// Byte-string helpers that look at ASCII only: the same answer under every
// locale (Qt sets the user's one at start-up), bytes above 0x7F untouched.
#include <string>
#include <string_view>

namespace tessaron {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);

// Equal when lower-cased as above.
bool ascii_iequal(std::string_view a, std::string_view b);

// Replaces every `what` in `text` by `with`, left to right; what `with`
// brings in is not searched again. An empty `what` changes nothing.
void replace_all(std::string& text, std::string_view what, std::string_view with);

}  // namespace tessaron
