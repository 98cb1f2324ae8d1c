// The strict JSON reader: what it accepts the lenient reader (and the strict
// reading that keeps huge numbers) reads the same, and the writer's text of
// it is accepted again as the same value; nothing deeper than the limit gets
// through; what it refuses comes with a reason.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "core/utf8.h"

namespace {

void require(bool condition) {
  if (!condition) abort();
}

std::size_t depth(const tessaron::Json& value) {
  std::size_t deepest = 0;
  if (value.is_structured())
    for (const auto& element : value) deepest = std::max(deepest, depth(element));
  return value.is_structured() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto strict = tessaron::json_parse_strict(input);
  // Taking huge numbers as infinities changes nothing for text without them.
  const auto wide = tessaron::json_parse_strict(input, tessaron::HugeNumbers::AsInfinity);
  if (!wide) require(!strict);
  if (!strict) {
    require(!strict.error().empty());
    return 0;
  }
  require(*wide == *strict);
  require(tessaron::utf8::is_valid(input) && !input.starts_with("\xEF\xBB\xBF"));
  require(input.find('\0') == std::string_view::npos);
  require(depth(*strict) <= tessaron::kJsonMaxDepth);
  const auto lenient = tessaron::json_parse(input);
  require(lenient && *lenient == *strict);

  for (const std::string& text : {tessaron::json_compact(*strict), tessaron::json_pretty(*strict)}) {
    const auto again = tessaron::json_parse_strict(text);
    require(again.ok() && *again == *strict);
    require(tessaron::json_compact(*again) == tessaron::json_compact(*strict));
  }
  return 0;
}
