// Whatever the manifest text, reading it and deciding on it never crash,
// and what it accepts holds what the reader promises.
#include <cstdint>
#include <stdlib.h>
#include <string_view>

#include "core/base64.h"
#include "core/update/manifest.h"
#include "core/utf8.h"

// Refused text is a normal result, but its error must fit on one line. Accepted text must have a
// version that parses and notes of at most 4000 by utf8::length.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto manifest = tessaron::parse_update_manifest(input);
  if (!manifest) {
    if (manifest.error().find('\n') != std::string::npos) abort();
    return 0;
  }
  if (!tessaron::parse_version(manifest->version_text)) abort();
  if (tessaron::utf8::length(manifest->notes) > 4000) abort();
  // Finding no asset for a kind is allowed. One that is found needs a non-zero size, a file name
  // without ".." and a digest that decodes to 64 bytes, the length of SHA-512. decide_update runs
  // either way, only to show that it returns.
  for (auto kind : {tessaron::InstallKind::Installer, tessaron::InstallKind::Portable}) {
    const auto asset = tessaron::select_update_asset(*manifest, kind, "x64");
    if (asset) {
      if (asset->size == 0 || asset->file.find("..") != std::string::npos) abort();
      const auto digest = tessaron::base64_decode(asset->sha512);
      if (!digest || digest->size() != 64) abort();
    }
    (void)tessaron::decide_update(*manifest, "3.0.0", kind, "x64", "production");
  }
  return 0;
}
