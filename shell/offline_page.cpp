/*
 * Builds the offline page from the embedded HTML by putting the caller's button markup in place of
 * each placeholder.
 */
#include "shell/offline_page.h"

#include "assets/assets.h"
#include "core/panic.h"

namespace tessaron {

std::string offline_page(std::string_view window_buttons) {
  constexpr std::string_view kPlaceholder = "__BUTTONS__";
  const std::optional<std::string_view> page = asset("offline.html");
  TESSARON_INVARIANT(page.has_value(), "offline.html is not embedded");
  std::string out;
  out.reserve(page->size() + window_buttons.size());
  std::size_t from = 0;
  // The search runs over the source page and not the output, so inserted markup is never searched
  // for placeholders.
  for (std::size_t at; (at = page->find(kPlaceholder, from)) != std::string_view::npos;
       from = at + kPlaceholder.size()) {
    out.append(page->substr(from, at - from));
    out.append(window_buttons);
  }
  out.append(page->substr(from));
  return out;
}

}  // namespace tessaron
