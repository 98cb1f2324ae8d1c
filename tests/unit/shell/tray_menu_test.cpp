#include "shell/tray_menu.h"

#include <gtest/gtest.h>

#include <cstdint>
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
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    for (const TrayMenuEntry& e : tray_menu_entries("1.2.3", c.keep, c.autostart)) {
      const bool want = e.id == "keep" ? c.keep : e.id == "autostart" ? c.autostart : false;
      EXPECT_EQ(e.checked, want) << e.id << " keep=" << c.keep << " autostart=" << c.autostart;
    }
  }
  EXPECT_EQ(tray_menu_entries("1.2.3", false, false).front().text, "Tessaron 1.2.3");
}

std::uint32_t be32(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) << 24 | std::uint32_t(std::uint8_t(b[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 8 | std::uint32_t(std::uint8_t(b[at + 3]));
}

TEST(TrayPicture, IsA64By64RgbaPngWithoutInterlace) {
  const auto png = asset("icons/tray.png");
  ASSERT_TRUE(png.has_value());
  ASSERT_GE(png->size(), 33u);
  EXPECT_EQ(png->substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  EXPECT_EQ(be32(*png, 16), 64u);  // width
  EXPECT_EQ(be32(*png, 20), 64u);  // height
  EXPECT_EQ(std::uint8_t((*png)[24]), 8);  // bit depth
  EXPECT_EQ(std::uint8_t((*png)[25]), 6);  // colour type: RGBA
  EXPECT_EQ(std::uint8_t((*png)[28]), 0);  // no interlace
}

}  // namespace
}  // namespace tessaron
