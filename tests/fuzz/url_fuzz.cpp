// The URL parser and the link rules on arbitrary text: nothing crashes, what
// the parser writes reads back as itself, an in-app navigation keeps the
// configured origin, and a deep link never leads off it.
#include <cstdint>
#include <stdlib.h>
#include <string>
#include <string_view>

#include "core/links.h"
#include "core/url.h"

namespace {
constexpr std::string_view kOrigin = "https://app.tessaron.chat";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tessaron::Url;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  for (const auto& url : {Url::parse(input), Url::parse(input, "https://app.tessaron.chat/app/x?q#f"),
                          Url::parse(input, "file:///C:/a/b"), Url::parse(input, "tessaron://channels/1")}) {
    if (!url) continue;
    const std::string href = url->href();
    const auto again = Url::parse(href);
    if (!again || again->href() != href || again->origin() != url->origin()) abort();
  }

  if (tessaron::may_navigate_in_app(input, kOrigin)) {
    const auto url = Url::parse(input);
    const bool blank = url && url->scheme() == "about" && url->pathname() == "blank";
    if (!blank && tessaron::url_origin_text(input) != kOrigin) abort();
  }
  if (const auto target = tessaron::deep_link_target(input, kOrigin)) {
    if (target->rfind(std::string(kOrigin) + "/", 0) != 0) abort();
    if (!tessaron::may_navigate_in_app(*target, kOrigin)) abort();
  }
  tessaron::may_open_externally(input);
  return 0;
}
