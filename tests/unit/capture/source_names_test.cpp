/*
 * Checks how capture sources get readable names: from a monitor's EDID block, a desktop entry, a
 * raw window title or a process's executable. The EDID and title tests work on bytes built in
 * memory, the desktop entry test writes real files into temporary folders, and the folder test
 * sets environment variables. The process test asks about the test program itself.
 */
#include "capture/source_names.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace tessaron::capture {
namespace {

// An EDID base block with the given display descriptors (tag, 13 text bytes).
std::vector<std::uint8_t> edid(const std::vector<std::pair<std::uint8_t, std::string>>& descriptors) {
  std::vector<std::uint8_t> block(128, 0);
  const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(std::begin(header), std::end(header), block.begin());
  // Descriptors start at byte 54 and take 18 bytes each, so four end at byte 126 and a fifth
  // wouldn't fit the 128-byte block.
  std::size_t at = 54;
  for (const auto& [tag, text] : descriptors) {
    block[at + 3] = tag;
    for (std::size_t i = 0; i < 13; ++i) block[at + 5 + i] = i < text.size() ? text[i] : 0x20;
    at += 18;
  }
  return block;
}

TEST(SourceNames, ReadsTheEdidProductName) {
  EXPECT_EQ(edid_product_name(edid({{0xFF, "SERIAL123\n"}, {0xFC, "DELL U2720Q\n"}})), "DELL U2720Q");
  EXPECT_EQ(edid_product_name(edid({{0xFC, "ABCDEFGHIJKLM"}})), "ABCDEFGHIJKLM");  // no line feed at full length
  EXPECT_EQ(edid_product_name(edid({{0xFE, "just text\n"}})), std::nullopt);
  auto bad_header = edid({{0xFC, "NAME\n"}});
  bad_header[1] = 0;
  EXPECT_EQ(edid_product_name(bad_header), std::nullopt);
  auto short_block = edid({{0xFC, "NAME\n"}});
  // 100 bytes still hold the whole name descriptor (bytes 54 to 71), so it is the length alone
  // that must rule the block out.
  short_block.resize(100);
  EXPECT_EQ(edid_product_name(short_block), std::nullopt);
}

TEST(SourceNames, FindsTheDesktopEntryOfAWindowClass) {
  test::TempDir home, system;
  const fs::path user_apps = home.path() / "applications", system_apps = system.path() / "applications";
  fs::create_directories(user_apps);
  fs::create_directories(system_apps / "vendor");
  // The file holds a backslash and an s, which must come out as a space. The translated name and
  // the name in the later action group must not replace the plain one.
  ASSERT_TRUE(write_file(user_apps / "editor.desktop",
                         "# comment\n[Desktop Entry]\nName = Text\\sEditor\nName[de]=Texteditor\n"
                         "[Desktop Action new]\nName=New Window\n"));
  ASSERT_TRUE(write_file(system_apps / "editor.desktop", "[Desktop Entry]\nName=System Editor\n"));
  // The file name doesn't match the window class, so only StartupWMClass can lead here.
  ASSERT_TRUE(write_file(system_apps / "vendor" / "chat-client.desktop",
                         "[Desktop Entry]\nName=Chat\nStartupWMClass=ChatWindow\n"));
  // The file name matches the class hidden, so the missing name must come from Hidden=true.
  ASSERT_TRUE(write_file(system_apps / "hidden.desktop", "[Desktop Entry]\nName=Hidden One\nHidden=true\n"));
  const std::vector<fs::path> dirs = {user_apps, system_apps};

  struct Case {
    const char* instance;
    const char* window_class;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"editor", "Editor", "Text Editor"},  // the lower-cased class, first folder first
      {"x", "editor", "Text Editor"},      {"chatwindow", "ChatWindow", "Chat"},  // by StartupWMClass, in a subfolder
      {"chat", "CHATWINDOW", "Chat"},      {"hidden", "Hidden", std::nullopt},
      {"../editor", "none", std::nullopt}, {"", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop_entry_name(dirs, c.instance, c.window_class), c.name) << c.instance << " " << c.window_class;
}

TEST(SourceNames, SearchesTheXdgDataFolders) {
  test::EnvGuard env;
  env.set("XDG_DATA_HOME", "/data/home");
  // The relative entry is left out, and the slash after /b makes no difference to the result.
  env.set("XDG_DATA_DIRS", "/a:relative:/b/");
  EXPECT_EQ(desktop_entry_dirs(),
            (std::vector<fs::path>{"/data/home/applications", "/a/applications", "/b/applications"}));
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", "/home/me");
  env.set("XDG_DATA_DIRS", std::nullopt);
  EXPECT_EQ(desktop_entry_dirs(), (std::vector<fs::path>{"/home/me/.local/share/applications",
                                                         "/usr/local/share/applications", "/usr/share/applications"}));
}

// Window titles as older toolkits set them (WM_NAME of type COMPOUND_TEXT).
TEST(SourceNames, DecodesCompoundText) {
  struct Case {
    const char* name;
    std::string text;
    std::string utf8;
  };
  // Literals are split after \xDF and \x9b because a hex escape would swallow the following e or
  // 1. The byte 0xBF shows why the chosen set matters: it is U+041F after the Cyrillic escape and
  // U+00BF after the return to Latin-1. The controls case gives its length, 8, since a plain C
  // string would end at the zero byte.
  const Case cases[] = {
      {"ascii", "xterm", "xterm"},
      {"latin-1 base and a UTF-8 segment",
       "Gr\xFC\xDF"
       "e \x1b%G\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D\x1b%@",
       "Gr\u00FC\u00DFe \u05E9\u05DC\u05D5\u05DD"},
      {"segment to the end", "a\x1b%G\xC3\xA9", "a\u00E9"},
      {"broken UTF-8 in a segment", "\x1b%G\xC3(\x1b%@x", "\uFFFD(x"},
      {"greek", "\x1b-F\xE1\xE2\xE3 ok", "\u03B1\u03B2\u03B3 ok"},
      {"cyrillic", "\x1b-L\xBF\xE0\xD8\xD2\xD5\xE2", "\u041F\u0440\u0438\u0432\u0435\u0442"},
      {"back to latin-1", "\x1b-L\xBF\x1b-A\xBF", "\u041F\u00BF"},
      {"japanese in GR", "\x1b$)B\xC6\xFC\xCB\xDC!", "\u65E5\u672C!"},
      {"japanese in GL, then ASCII", "\x1b$(BF|K\\ x\x1b(Bab", "\u65E5\u672C \uFFFDab"},
      {"korean", "\x1b$)C\xC7\xD1\xB1\xB9", "\uD55C\uAD6D"},
      {"chinese", "\x1b$)A\xD6\xD0\xCE\xC4", "\u4E2D\u6587"},
      {"half a double-byte character", "\x1b$)B\xC6", "\uFFFD"},
      {"katakana", "\x1b)I\xB1", "\uFF71"},
      {"unknown set", "\x1b(Zab\x1b(Bc", "\uFFFD\uFFFDc"},
      {"direction marks",
       "\x9b"
       "1]abc\x9b]",
       "abc"},
      {"controls", std::string("a\x01\0b\tc\nd", 8), "ab\tc\nd"},
      {"lone escape", "ab\x1b", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(compound_text_to_utf8(c.text), c.utf8) << c.name;
}

TEST(SourceNames, NamesAProcessByItsExecutable) {
  // The expected name is that of the test program, so renaming the executable breaks this line.
  EXPECT_EQ(process_exe_name(static_cast<std::uint32_t>(getpid())), "unit_capture");
  EXPECT_EQ(process_exe_name(0), std::nullopt);
}

}  // namespace
}  // namespace tessaron::capture
