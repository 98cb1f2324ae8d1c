/*
 * Describes the tray menu as plain data and maps a clicked item's id back to a TrayAction; the ids
 * are the link between the two, so an item needs its id in both tables to do anything. It also
 * checks a picture's header bytes before anything decodes them.
 */
#include "shell/tray_menu.h"

#include <fmt/format.h>

namespace tessaron {

std::vector<TrayMenuEntry> tray_menu_entries(std::string_view version, bool keep_checked, bool autostart_checked) {
  using Kind = TrayMenuEntry::Kind;
  const TrayMenuEntry separator{Kind::Separator, "", "", true, false};
  return {
      {Kind::Item, std::string(kTrayTitleId), fmt::format("Tessaron {}", version), false, false},
      {Kind::Item, std::string(kTrayOpenId), "Open Tessaron", true, false},
      separator,
      {Kind::CheckItem, std::string(kTrayAutostartId), "Start Tessaron when you sign in", true, autostart_checked},
      {Kind::CheckItem, std::string(kTrayKeepId), "Minimize and close to the tray", true, keep_checked},
      separator,
      {Kind::Item, std::string(kTrayUpdateId), "Check for updates\u2026", true, false},
      separator,
      {Kind::Item, std::string(kTrayQuitId), "Quit Tessaron", true, false},
  };
}

// The title's id has no row here: its entry is disabled and asks for nothing, so "title" yields
// none, as does a separator's id.
std::optional<TrayAction> tray_action_for_menu_id(std::string_view id) {
  static constexpr std::pair<std::string_view, TrayAction> kActions[] = {
      {kTrayOpenId, TrayAction::Open},       {kTrayAutostartId, TrayAction::Autostart},
      {kTrayKeepId, TrayAction::KeepInTray}, {kTrayUpdateId, TrayAction::Update},
      {kTrayQuitId, TrayAction::Quit},
  };
  for (const auto& [name, action] : kActions)
    if (name == id) return action;
  return std::nullopt;
}

Status check_tray_picture_format(std::string_view png) {
  // Signature (8), IHDR length and type (8), width and height (8), then
  // bit depth and colour type.
  constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  // The length test comes first because the reads below reach byte 25.
  if (png.size() < 26 || png.substr(0, 8) != kSignature || png.substr(12, 4) != "IHDR")
    return fail("the tray picture isn't a PNG");
  constexpr unsigned char kRgba = 6;
  // Both bytes must match: 16-bit RGBA (16, 6) and 8-bit RGB (8, 2) are refused alike.
  if (static_cast<unsigned char>(png[24]) != 8 || static_cast<unsigned char>(png[25]) != kRgba)
    return fail("the tray icon isn't RGBA");
  return {};
}

}  // namespace tessaron
