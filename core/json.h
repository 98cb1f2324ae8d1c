#pragma once
// The one JSON reader and writer. Objects are std::map-backed, so run-time
// objects are written in ascending byte order of their keys.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace tessaron {

using Json = nlohmann::json;

// Compact text; invalid UTF-8 in strings becomes U+FFFD instead of throwing.
std::string json_compact(const Json& value);

// Two-space pretty text, same replacement rule.
std::string json_pretty(const Json& value);

// The deepest nesting of arrays and objects either reader takes: copying,
// comparing or writing a value recurses once per level, and a few hundred
// kilobytes of "[" from a peer would run a thread off its stack.
inline constexpr std::size_t kJsonMaxDepth = 512;

// What the strict reader does with a number literal whose value a double
// can't hold (1e309): refuse the text, or take the number as an infinity of
// its sign, for a reader that can drop one value and keep the rest.
enum class HugeNumbers { Refuse, AsInfinity };

// Strict reading of outside JSON: the text must be valid UTF-8, must not
// start with a byte-order mark, may hold one value with white space around
// it and nothing else (a zero byte outside an escape included), and no
// object may repeat a key. nlohmann's plain parser accepts a BOM, keeps
// the last duplicate and stops at a zero byte, so this is the reader for
// files and peers. Fails with a short English reason.
Result<Json> json_parse_strict(std::string_view text, HugeNumbers huge = HugeNumbers::Refuse);

// Lenient reading (nlohmann's own rules, within kJsonMaxDepth, and no zero
// byte outside an escape): fails with the parser's reason. Never throws.
Result<Json> json_parse_lenient(std::string_view text);

// The same, with any error giving nothing.
std::optional<Json> json_parse(std::string_view text);

// A JSON string literal (with quotes) for embedding text in scripts.
std::string json_quote(std::string_view text);

}  // namespace tessaron
