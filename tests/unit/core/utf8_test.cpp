#include "core/utf8.h"

#include <gtest/gtest.h>

namespace tessaron::utf8 {
namespace {

struct SanitizeCase {
  std::string in, out;
};

TEST(Utf8, SanitizeReplacesMaximalInvalidSubparts) {
  const SanitizeCase cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},                                                // cut sequence at the end
      {"\xE2\x82", "\xEF\xBF\xBD"},                                              // one subpart, one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize(c.in), c.out) << c.in;
    EXPECT_TRUE(is_valid(sanitize(c.in)));
  }
}

TEST(Utf8, TruncateCountsScalarValues) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // one scalar, four bytes
  // The limit of 3 keeps six bytes: two letters and the whole emoji.
  EXPECT_EQ(truncate("ab" + emoji + "cd", 3), "ab" + emoji);
  EXPECT_EQ(truncate("ab" + emoji, 2), "ab");
  EXPECT_EQ(truncate("abc", 10), "abc");
  EXPECT_EQ(length("ab" + emoji), 3u);
}

TEST(Utf8, WhiteSpaceFollowsTheUnicodeProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                     U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'\0'}) EXPECT_FALSE(is_white_space(c));
  EXPECT_EQ(trim_white_space("\xC2\xA0 hi there\xE3\x80\x80\n"), "hi there");
  EXPECT_EQ(trim_white_space(" \t "), "");
}

}  // namespace
}  // namespace tessaron::utf8
