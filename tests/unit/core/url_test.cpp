/*
 * Compares Url::parse with a browser's parser over a corpus of recorded cases, field by field,
 * then checks invalid UTF-8 and the error messages by hand. The corpus is a JSON list whose
 * entries have an input, perhaps a base, and either a failure mark or the expected parts. A corpus
 * URL that parses as expected is written out and parsed again, and must come back unchanged.
 */
#include "core/url.h"

#include <gtest/gtest.h>

#include <set>

#include "core/fs.h"
#include "core/json.h"

namespace tessaron {
namespace {

Json load_corpus() {
  auto text = read_file(fs::path(TESSARON_TEST_SOURCE_DIR) / "tests/unit/core/url_corpus.json");
  EXPECT_TRUE(text.ok()) << text.error();
  // Returning an empty array on failure makes the corpus test stop at its emptiness check instead
  // of passing with no cases.
  if (!text) return Json::array();
  auto corpus = json_parse_strict(*text);
  EXPECT_TRUE(corpus.ok()) << corpus.error();
  return corpus ? *corpus : Json::array();
}

std::string shown(const std::string& s) { return s.size() > 200 ? s.substr(0, 200) + "..." : s; }

// Host names that the browser's IDNA takes and libidn2 refuses (symbols
// that IDNA2008 disallows). Refusing is the safe side: no link rule can
// accept a URL that does not parse.
const std::set<std::string> kRefusedInternationalHosts = {
    "http://xn--ls8h.la/",
    "http://\xF0\x9F\x92\xA9.la/",
};

TEST(Url, AgreesWithTheBrowserParserOnTheCorpus) {
  const Json corpus = load_corpus();
  ASSERT_TRUE(corpus.is_array());
  ASSERT_FALSE(corpus.empty());
  for (const Json& c : corpus) {
    const std::string input = c.at("input").get<std::string>();
    SCOPED_TRACE(shown(input) + (c.contains("base") ? " against " + c.at("base").get<std::string>() : ""));
    const Result<Url> url = c.contains("base") ? Url::parse(input, c.at("base").get<std::string>()) : Url::parse(input);
    // Comes before the other checks because the corpus, following the browser, expects these hosts
    // to parse.
    if (kRefusedInternationalHosts.count(input) != 0) {
      EXPECT_FALSE(url.ok());
      continue;
    }
    if (c.contains("failure")) {
      // The message, and with it url->href(), is evaluated only when the expectation fails, which
      // is when there is a URL to show.
      EXPECT_FALSE(url.ok()) << "parsed as " << shown(url->href());
      continue;
    }
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->href(), c.at("href").get<std::string>());
    EXPECT_EQ(url->origin(), c.at("origin").get<std::string>());
    EXPECT_EQ(url->protocol(), c.at("protocol").get<std::string>());
    EXPECT_EQ(url->username(), c.at("username").get<std::string>());
    EXPECT_EQ(url->password(), c.at("password").get<std::string>());
    EXPECT_EQ(url->host(), c.at("host").get<std::string>());
    EXPECT_EQ(url->hostname(), c.at("hostname").get<std::string>());
    EXPECT_EQ(url->port(), c.at("port").get<std::string>());
    EXPECT_EQ(url->pathname(), c.at("pathname").get<std::string>());
    EXPECT_EQ(url->search(), c.at("search").get<std::string>());
    EXPECT_EQ(url->hash(), c.at("hash").get<std::string>());
    // What the parser writes reads back as itself.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->href(), url->href());
  }
}

TEST(Url, InvalidUtf8ReadsAsReplacementCharacters) {
  // The literal is split after \xFF because the b would be read as one more hex digit. \xE2\x82 is
  // one cut-off sequence and gives a single replacement character, %EF%BF%BD.
  auto url = Url::parse(
      "https://example.com/a\xFF"
      "b?\xC3#\xE2\x82");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->href(), "https://example.com/a%EF%BF%BDb?%EF%BF%BD#%EF%BF%BD");
  EXPECT_FALSE(Url::parse("https://exa\xFFmple.com/").ok());
}

TEST(Url, ErrorsAreSentences) {
  const struct {
    const char* input;
    const char* base;
  } cases[] = {
      {"", nullptr},      {"https://", nullptr}, {"http://[::1/", nullptr}, {"http://a:99999/", nullptr},
      {"x", "not a url"}, {"x", "mailto:a@b"},
  };
  // mailto:a@b is a valid URL by itself, but its path is opaque, so the relative x can't be
  // resolved against it.
  for (const auto& c : cases) {
    auto url = c.base ? Url::parse(c.input, std::string_view(c.base)) : Url::parse(c.input);
    ASSERT_FALSE(url.ok()) << c.input;
    EXPECT_GE(url.error().size(), 10u) << c.input;
    // The cast is needed because isupper is undefined for a negative char.
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(url.error()[0]))) << url.error();
  }
}

}  // namespace
}  // namespace tessaron
