#include "shell/tray_menu.h"

#include <fmt/format.h>

namespace tessaron {

std::vector<TrayMenuEntry> tray_menu_entries(std::string_view version, bool keep_checked,
                                             bool autostart_checked) {
  using Kind = TrayMenuEntry::Kind;
  const TrayMenuEntry separator{Kind::Separator, "", "", true, false};
  return {
      {Kind::Item, std::string(kTrayTitleId), fmt::format("Tessaron {}", version), false, false},
      {Kind::Item, std::string(kTrayOpenId), "Open Tessaron", true, false},
      separator,
      {Kind::CheckItem, std::string(kTrayAutostartId), "Start Tessaron when you sign in", true,
       autostart_checked},
      {Kind::CheckItem, std::string(kTrayKeepId), "Minimize and close to the tray", true, keep_checked},
      separator,
      {Kind::Item, std::string(kTrayUpdateId), "Check for updates\u2026", true, false},
      separator,
      {Kind::Item, std::string(kTrayQuitId), "Quit Tessaron", true, false},
  };
}

}  // namespace tessaron
