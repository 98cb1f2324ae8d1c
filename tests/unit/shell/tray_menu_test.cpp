/*
 * Checks the tray menu as plain data and the tray picture as raw bytes. The menu tests build
 * entries from a version text and two flags, compare them with tables, and pass the ids of
 * clickable entries to the action lookup, so a new item without an action fails here. The picture
 * tests read the bundled icon's PNG header at fixed offsets, then run the format check on
 * hand-made heads and on that same icon.
 */
#include "shell/tray_menu.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "assets/assets.h"

namespace tessaron {
namespace {

using Kind = TrayMenuEntry::Kind;

TEST(TrayMenu, EntriesInOrderWithTextsAndStates) {
  struct Row {
    Kind kind;
    const char* id;
    const char* text;
    bool enabled;
  };
  const Row expected[] = {
      {Kind::Item, "title", "Tessaron 3.0.0", false},
      {Kind::Item, "open", "Open Tessaron", true},
      {Kind::Separator, "", "", true},
      {Kind::CheckItem, "autostart", "Start Tessaron when you sign in", true},
      {Kind::CheckItem, "keep", "Minimize and close to the tray", true},
      {Kind::Separator, "", "", true},
      {Kind::Item, "update", "Check for updates\xE2\x80\xA6", true},
      {Kind::Separator, "", "", true},
      {Kind::Item, "quit", "Quit Tessaron", true},
  };
  const auto entries = tray_menu_entries("3.0.0", false, false);
  // Fatal, because the loop indexes expected with i and would run past its end if the menu had
  // grown.
  ASSERT_EQ(entries.size(), std::size(expected));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].kind, expected[i].kind);
    EXPECT_EQ(entries[i].id, expected[i].id);
    EXPECT_EQ(entries[i].text, expected[i].text);
    EXPECT_EQ(entries[i].enabled, expected[i].enabled);
    EXPECT_FALSE(entries[i].checked);
  }
}

TEST(TrayMenu, CheckMarksFollowTheirOwnFlag) {
  struct Case {
    bool keep, autostart;
  };
  // The mixed pairs tell the flags apart: with {true, false} "keep" must be checked and
  // "autostart" not, so swapped arguments would fail.
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    for (const TrayMenuEntry& e : tray_menu_entries("1.2.3", c.keep, c.autostart)) {
      const bool want = e.id == "keep" ? c.keep : e.id == "autostart" ? c.autostart : false;
      EXPECT_EQ(e.checked, want) << e.id << " keep=" << c.keep << " autostart=" << c.autostart;
    }
  }
  EXPECT_EQ(tray_menu_entries("1.2.3", false, false).front().text, "Tessaron 1.2.3");
}

// Reads four bytes as a big-endian number, PNG's byte order. The uint8_t cast keeps a negative
// char from spreading its sign over the higher bits. The caller makes sure at + 3 is inside b.
// Bytes 00 00 00 40 give 64.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) << 24 | std::uint32_t(std::uint8_t(b[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 8 | std::uint32_t(std::uint8_t(b[at + 3]));
}

TEST(TrayPicture, IsA64By64RgbaPngWithoutInterlace) {
  const auto png = asset("icons/tray.png");
  ASSERT_TRUE(png.has_value());
  // The 8-byte signature plus a whole IHDR chunk: 4 length, 4 type, 13 data, 4 checksum. The reads
  // below go up to offset 28.
  ASSERT_GE(png->size(), 33u);
  EXPECT_EQ(png->substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  EXPECT_EQ(be32(*png, 16), 64u);          // width
  EXPECT_EQ(be32(*png, 20), 64u);          // height
  EXPECT_EQ(std::uint8_t((*png)[24]), 8);  // bit depth
  EXPECT_EQ(std::uint8_t((*png)[25]), 6);  // colour type: RGBA
  EXPECT_EQ(std::uint8_t((*png)[28]), 0);  // no interlace
}

TEST(TrayMenu, ItemIdsMapToActions) {
  struct Case {
    std::string_view id;
    std::optional<TrayAction> action;
  };
  // Ids match exactly, so a capital letter or a trailing space gives no action.
  const Case cases[] = {
      {"open", TrayAction::Open},
      {"autostart", TrayAction::Autostart},
      {"keep", TrayAction::KeepInTray},
      {"update", TrayAction::Update},
      {"quit", TrayAction::Quit},
      {"title", std::nullopt},
      {"", std::nullopt},
      {"Open", std::nullopt},
      {"quit ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tray_action_for_menu_id(c.id), c.action) << c.id;
  // Every clickable item of the menu has its action.
  for (const TrayMenuEntry& e : tray_menu_entries("3.0.0", false, false)) {
    // Separators report enabled as true, so the kind test is needed to leave them out; the title
    // drops out as disabled.
    if (e.kind != Kind::Separator && e.enabled) {
      EXPECT_TRUE(tray_action_for_menu_id(e.id).has_value()) << e.id;
    }
  }
}

// A PNG head with the given bit depth and colour type.
std::string png_head(std::uint8_t depth, std::uint8_t colour_type) {
  // The length is passed because the literal holds zero bytes. Its 24 bytes put depth and colour
  // type at offsets 24 and 25; the 7 zeros complete the header and leave the checksum zero, 33
  // bytes in all.
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x40\0\0\0\x40", 24);
  s.push_back(static_cast<char>(depth));
  s.push_back(static_cast<char>(colour_type));
  s.append(std::string(7, '\0'));
  return s;
}

TEST(TrayPicture, OnlyEightBitRgbaPassesTheFormatCheck) {
  struct Case {
    std::string png;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {png_head(8, 6), nullptr},
      {png_head(8, 2), "the tray icon isn't RGBA"},   // RGB
      {png_head(8, 4), "the tray icon isn't RGBA"},   // grey with alpha
      {png_head(8, 3), "the tray icon isn't RGBA"},   // palette
      {png_head(16, 6), "the tray icon isn't RGBA"},  // 16-bit RGBA
      {"GIF89a", "the tray picture isn't a PNG"},
      {"", "the tray picture isn't a PNG"},
  };
  for (const Case& c : cases) {
    const Status status = check_tray_picture_format(c.png);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << status.error();
    } else {
      ASSERT_FALSE(status.ok()) << c.error;
      EXPECT_EQ(status.error(), c.error);
    }
  }
  EXPECT_TRUE(check_tray_picture_format(*asset("icons/tray.png")).ok());
}

}  // namespace
}  // namespace tessaron
