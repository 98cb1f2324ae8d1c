#pragma once
// UTF-8 helpers: every text that reaches a file, a socket or a page passes
// through these, so invalid bytes never leave the process as invalid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaron::utf8 {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid(std::string_view s);

// Decodes the scalar value at `pos` and advances `pos`. An invalid sequence
// yields U+FFFD and advances by the maximal invalid subpart (as WHATWG and
// Unicode's "substitution of maximal subparts" do).
char32_t decode_next(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of `cp` (surrogates and values above U+10FFFF
// become U+FFFD).
void append(std::string& out, char32_t cp);

// `s` with every invalid sequence replaced by U+FFFD.
std::string sanitize(std::string_view s);

// Number of Unicode scalar values in `s` (after lenient decoding).
std::size_t length(std::string_view s);

// The first `max_scalars` scalar values of `s`, sanitised; never splits one.
std::string truncate(std::string_view s, std::size_t max_scalars);

// Unicode White_Space property.
bool is_white_space(char32_t cp);

// `s` without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view s);

}  // namespace tessaron::utf8
