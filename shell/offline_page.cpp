#include "shell/offline_page.h"

#include "assets/assets.h"
#include "core/text.h"

namespace tessaron {

std::string offline_page(std::string_view window_buttons) {
  std::string page(required_asset("offline.html"));
  replace_all(page, "__BUTTONS__", window_buttons);
  return page;
}

}  // namespace tessaron
