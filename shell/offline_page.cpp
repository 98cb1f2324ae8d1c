/*
 * Builds the offline page by filling three placeholders of the offline.html asset, one after the
 * other.
 */
#include "shell/offline_page.h"

#include "assets/assets.h"
#include "core/text.h"

namespace tessaron {

std::string offline_page(std::string_view window_buttons, OfflineReason reason) {
  std::string page(required_asset("offline.html"));
  // Inserted as markup, with no escaping here. The later replacements scan it too, so it mustn't
  // contain their placeholders.
  replace_all(page, "__BUTTONS__", window_buttons);
  const bool failed = reason == OfflineReason::PageFailed;
  replace_all(page, "__HEADING__", failed ? "This page didn't open" : "Can't reach Tessaron");
  replace_all(page, "__MESSAGE__",
              failed ? "Tessaron couldn't show this page. Try again to go back to the app."
                     : "Check your internet connection. Tessaron will try again on its own.");
  return page;
}

}  // namespace tessaron
