// Redaction must never turn valid text into invalid UTF-8, and replaces
// words only: the white space of the text comes out exactly as it went in.
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/redact.h"
#include "core/utf8.h"

namespace {

std::u32string white_space_of(std::string_view s) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = tessaron::utf8::decode_next(s, pos);
    if (tessaron::utf8::is_white_space(c)) out += c;
  }
  return out;
}

}  // namespace

// Fixed profile paths without white space, so the property holds and the
// path stage still runs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("HOME", "/home/fuzz", 1);
  ::setenv("USERPROFILE", "/home/fuzz/wine", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string out = tessaron::redact(input);
  if (!tessaron::utf8::is_valid(input)) return 0;
  if (!tessaron::utf8::is_valid(out)) abort();
  if (white_space_of(out) != white_space_of(input)) abort();
  return 0;
}
