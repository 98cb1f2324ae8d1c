#pragma once
// The tray menu as data: what the Qt tray builds, item by item, and how a
// clicked item's id turns into a tray action. Kept free of Qt so that the
// texts, order and states are checked without a tray host.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/shell_event.h"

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
std::vector<TrayMenuEntry> tray_menu_entries(std::string_view version, bool keep_checked, bool autostart_checked);

// The action a click on the item `id` asks for; none for any other id.
std::optional<TrayAction> tray_action_for_menu_id(std::string_view id);

// Fails with "the tray icon isn't RGBA" unless `png` starts as a PNG of
// 8-bit RGBA pixels; other damage is left to the decoder.
Status check_tray_picture_format(std::string_view png);

}  // namespace tessaron
