/*
 * Checks the ASCII text helpers: lower-casing, comparison without case and replacement in place,
 * with bytes above 0x7F, an embedded NUL and empty strings among the inputs.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <clocale>

namespace tessaron {
namespace {

TEST(Text, LowerCasesAsciiOnlyWhateverTheLocale) {
  // Qt sets the user's locale; a Turkish one would turn 'I' into a dotless i.
  const char* before = std::setlocale(LC_ALL, nullptr);
  // Copied because the next setlocale call may overwrite the string that the pointer refers to.
  const std::string saved = before ? before : "C";
  std::setlocale(LC_ALL, "");
  EXPECT_EQ(ascii_lower("OBS Studio-64 \xC3\x84I"), "obs studio-64 \xC3\x84i");
  EXPECT_EQ(ascii_lower(std::string_view("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(ascii_lower('Z'), 'z');
  EXPECT_EQ(ascii_lower('\xC4'), '\xC4');
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(Text, ComparesAsciiWithoutCase) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {{"Content-Length", "content-length", true},
               {"", "", true},
               {"abc", "abcd", false},
               {"\xC3\x84", "\xC3\xA4", false},
               {"[", "{", false},
               {"TRACE", "trace", true}};
  // '[' and '{' differ by 0x20, just as 'A' and 'a' do, so folding that bit without a letter check
  // would match them.
  for (const auto& c : cases) EXPECT_EQ(ascii_iequal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Text, ReplacesEveryOccurrenceWithoutSearchingWhatItInserts) {
  const struct {
    std::string text;
    const char* what;
    const char* with;
    const char* out;
  } cases[] = {
      {"a__X__b__X__", "__X__", "1", "a1b1"},
      {"__X__", "__X__", "__X____X__", "__X____X__"},
      {"aaa", "a", "aa", "aaaaaa"},
      {"none here", "__X__", "1", "none here"},
      {"abc", "", "x", "abc"},
      {"", "a", "b", ""},
  };
  // Taken by value because replace_all edits the text in place. In "aaa" each a becomes aa once,
  // giving six; searching the inserted text again would never end.
  for (auto c : cases) {
    replace_all(c.text, c.what, c.with);
    EXPECT_EQ(c.text, c.out) << c.what;
  }
}

}  // namespace
}  // namespace tessaron
