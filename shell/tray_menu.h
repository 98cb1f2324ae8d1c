#pragma once
// The tray menu as data: what the Qt tray builds, item by item, and how a
// clicked item's id turns into a tray action. Kept free of Qt so that the
// texts, order and states are checked without a tray host.
#include <string>
#include <string_view>
#include <vector>

namespace tessaron {

struct TrayMenuEntry {
  enum class Kind { Item, CheckItem, Separator };
  Kind kind = Kind::Item;
  std::string id;    // empty for separators
  std::string text;  // empty for separators
  bool enabled = true;
  bool checked = false;  // check items only
};

inline constexpr std::string_view kTrayTooltip = "Tessaron";
inline constexpr std::string_view kTrayTitleId = "title";
inline constexpr std::string_view kTrayOpenId = "open";
inline constexpr std::string_view kTrayAutostartId = "autostart";
inline constexpr std::string_view kTrayKeepId = "keep";
inline constexpr std::string_view kTrayUpdateId = "update";
inline constexpr std::string_view kTrayQuitId = "quit";

// The menu from top to bottom, its first line naming `version`.
std::vector<TrayMenuEntry> tray_menu_entries(std::string_view version, bool keep_checked,
                                             bool autostart_checked);

}  // namespace tessaron
