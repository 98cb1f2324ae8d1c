// Whatever the reader accepts, the writer's text must read back to the same
// record: a saved file is never one that the next start refuses or alters.
#include <cstdint>
#include <stdlib.h>
#include <string_view>

#include "core/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto first = tessaron::parse_settings(input);
  if (!first) return 0;
  const auto text = tessaron::settings_text(*first);
  if (!text) abort();
  const auto second = tessaron::parse_settings(*text);
  if (!second || !(*second == *first)) abort();
  const auto again = tessaron::settings_text(*second);
  if (!again || *again != *text) abort();
  return 0;
}
