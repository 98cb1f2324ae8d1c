#include "core/links.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "core/fs.h"
#include "core/json.h"

namespace tessaron {
namespace {

constexpr std::string_view O = "https://app.tessaron.chat";

std::string at(std::string_view path) { return std::string(O) + std::string(path); }

TEST(Links, RoutesMatchByExactBytes) {
  const struct {
    std::string_view path;
    RouteEntry entry;
    bool matches;
  } cases[] = {
      {"/app", {false, "/app"}, true},          {"/app/", {false, "/app"}, true},
      {"/app/x/y", {false, "/app"}, true},      {"/apps", {false, "/app"}, false},
      {"/App", {false, "/app"}, false},         {"/%61pp", {false, "/app"}, false},
      {"/invite", {true, "/invite"}, false},    {"/invite/", {true, "/invite"}, true},
      {"/invite/abc", {true, "/invite"}, true}, {"", {false, "/app"}, false},
      {"/x/app", {false, "/app"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(route_matches(c.path, c.entry), c.matches) << c.path << " " << c.entry.route;
}

TEST(Links, NavigationStaysInTheAppOnlyOnItsOwnPages) {
  const struct {
    std::string url;
    bool stays;
  } cases[] = {
      {at("/app/channels/@me"), true},
      {at("/apps"), false},
      {at("/"), true},
      {std::string(O), true},
      {at("/invite"), false},
      {at("/invite/abc"), true},
      {at("/login"), true},
      {at("/login/anything"), true},
      {at("/oauth2/authorize"), false},
      {at("/oauth2"), false},
      {at("/authorize"), false},
      {at("/developers/applications"), false},
      {at("/Channels"), false},
      {at("/channels/1?next=/oauth2#/developers"), true},
      {at("/gift"), false},
      {at("/connections/x"), true},
      {at("/message-requests"), true},
      {at("/app/../oauth2/authorize"), false},  // dot segments resolve first
      {at("/x/../app"), true},
      {"HTTPS://APP.TESSARON.CHAT/app", true},
      {"https://app.tessaron.chat:443/app", true},
      {"https://app.tessaron.chat:8443/app", false},
      {"http://app.tessaron.chat/app", false},
      {"https://sub.app.tessaron.chat/app", false},
      {"https://app.tessaron.chat.evil.example/app", false},
      {"https://app.tessaron.chat@evil.example/app", false},
      // Credentials break the app's own relative requests.
      {"https://user:pass@app.tessaron.chat/app", false},
      {"https://user@app.tessaron.chat/channels/1", false},
      {"https://:pass@app.tessaron.chat/", false},
      {"https://evil.example/app", false},
      {"wss://app.tessaron.chat/app", false},
      {"blob:https://app.tessaron.chat/app", false},
      {"about:blank", true},
      {"about:blank#x", true},
      {"about:blank?x", true},
      {"about:srcdoc", false},
      {"about:Blank", false},
      {"data:text/html,hi", false},
      {"app://offline/", false},
      {"javascript:alert(1)", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_navigate_in_app(c.url, O), c.stays) << c.url;
}

TEST(Links, AuthRoutesNeedTheConfiguredOrigin) {
  EXPECT_TRUE(is_auth_route(*Url::parse(at("/oauth2/authorize")), O));
  EXPECT_TRUE(is_auth_route(*Url::parse(at("/developers")), O));
  EXPECT_FALSE(is_auth_route(*Url::parse(at("/oauth2")), O));
  EXPECT_FALSE(is_auth_route(*Url::parse("https://other.example/oauth2/authorize"), O));
}

// An opaque origin serialises as "null"; a configured origin of "null"
// must not let data: or custom-scheme pages into the main view.
TEST(Links, AnOpaqueOriginNeverMatches) {
  for (const char* url : {"data:/app", "tessaron:/app", "file:///app", "app:/"}) {
    EXPECT_FALSE(may_navigate_in_app(url, "null")) << url;
    EXPECT_FALSE(is_auth_route(*Url::parse(std::string(url) + "/oauth2/x"), "null")) << url;
  }
}

TEST(Links, ExternalOpeningTakesPlainWebLinksAndMail) {
  const struct {
    std::string_view url;
    bool opens;
  } cases[] = {
      {"https://example.com/page?q=1#x", true},
      {"http://example.com", true},
      {"HTTPS://Example.com/", true},
      {"https://user@example.com/", false},
      {"https://:secret@example.com/", false},
      {"https://user:secret@example.com/", false},
      {"https://app.tessaron.chat@evil.example/", false},
      {"http://[::1/", false},
      {"http://", false},
      {"https:///", false},
      {"mailto:someone@example.com", true},
      {"mailto:", true},
      {"MAILTO:x@y.z?subject=a b", true},
      {"ftp://example.com/file", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"tessaron://channels/1", false},
      {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_open_externally(c.url), c.opens) << c.url;
}

TEST(Links, TheOpenerGetsTheParsedLinkWithoutControlCharacters) {
  const struct {
    std::string text;
    std::optional<std::string> handed;
  } cases[] = {
      {"https://example.com/a", "https://example.com/a"},
      {"  https://example.com/a", "https://example.com/a"},  // spaces around are not part of a URL
      {"HTTPS://EXAMPLE.com", "https://example.com/"},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"https://example.com/?s=%41%7E", "https://example.com/?s=%41%7E"},  // encoding kept as written
      {"mailto:A@B.example", "mailto:A@B.example"},
      {"https://example.com/a\tb", std::nullopt},
      {"https://example.com/a\nb", std::nullopt},
      {"https://example.com/\r", std::nullopt},
      {"\x01https://example.com/", std::nullopt},
      {"https://example.com/\x7F", std::nullopt},
      {"https://example.com/\xC2\x85", std::nullopt},                  // NEL, a C1 control
      {"https://example.com/\xC2\xA0", "https://example.com/%C2%A0"},  // no-break space is text
      {"ftp://example.com/", std::nullopt},
      {"https://u@example.com/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(external_link_text(c.text), c.handed) << c.text;
}

TEST(Links, DeepLinksLeadToPagesOfTheOrigin) {
  const std::string seg64(64, 'a');
  const std::string seg65(65, 'a');
  const struct {
    std::string link;
    std::optional<std::string> target;
  } cases[] = {
      {"tessaron:", at("/app")},
      {"TESSARON:", at("/app")},
      {"tessaron://app", at("/app")},
      {"tessaron://app/whatever/else/and/more", at("/app")},
      {"tessaron://channels/@me/123", at("/channels/@me/123")},
      {"tessaron:channels/123", at("/channels/123")},
      {"tessaron:/channels/123", at("/channels/123")},
      {"tessaron://channels//123", at("/channels/123")},
      {"tessaron://channels/123/?x=1#y", at("/channels/123")},
      {"tessaron://invite/AbC-_9", at("/invite/AbC-_9")},
      {"tessaron://template/x", at("/template/x")},
      {"tessaron://gift/x", at("/gift/x")},
      // Those three are app pages only with a code after them.
      {"tessaron:/gift/", std::nullopt},
      {"tessaron://gift", std::nullopt},
      {"tessaron://invite/", std::nullopt},
      {"tessaron:template", std::nullopt},
      {"tessaron://channels", at("/channels")},
      {"tessaron://channels/1/2/3", at("/channels/1/2/3")},
      {"tessaron://channels/" + seg64, at("/channels/" + seg64)},
      {"tessaron://", std::nullopt},
      {"tessaron:///channels/1", std::nullopt},  // empty host first
      {"tessaron://channels/1/2/3/4", std::nullopt},
      {"tessaron://invite/a%20b", std::nullopt},
      {"tessaron://invite/a b", std::nullopt},
      {"tessaron://channels/" + seg65, std::nullopt},
      {"tessaron://settings", std::nullopt},
      {"tessaron://Channels/1", std::nullopt},
      {"tessaron://channels/../../x", at("/channels/x")},  // dot segments resolve first
      {"tessaron://channels/@you", std::nullopt},
      {"tessaron://channels/caf\xC3\xA9", std::nullopt},
      {"tessaron://channels/1%2F..%2Fx", std::nullopt},
      {"tessaron://@evil.example/x", std::nullopt},
      {"tessaron-x://channels/1", std::nullopt},
      {"https://app.tessaron.chat/channels/1", std::nullopt},
      {"not a link", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(deep_link_target(c.link, O), c.target) << c.link;
  // The origin is the caller's.
  EXPECT_EQ(deep_link_target("tessaron://channels/1", "http://127.0.0.1:47613"), "http://127.0.0.1:47613/channels/1");
}

TEST(Links, DeepLinkSegmentRules) {
  const struct {
    std::vector<std::string> segments;
    bool valid;
  } cases[] = {
      {{}, true},
      {{"channels", "@me", "123"}, true},
      {{"a-b_C9"}, true},
      {{std::string(64, 'x')}, true},
      {{std::string(65, 'x')}, false},
      {{""}, false},
      {{"@me2"}, false},
      {{"a.b"}, false},
      {{"a/b"}, false},
      {{"%41"}, false},
      {{"ok", "no way"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(deep_link_segments_valid(c.segments), c.valid);
}

TEST(Links, OriginTextOfSenders) {
  EXPECT_EQ(url_origin_text("about:blank"), "null");
  EXPECT_EQ(url_origin_text("data:text/html,x"), "null");
  EXPECT_EQ(url_origin_text("app://offline/"), "null");
  EXPECT_EQ(url_origin_text("HTTPS://App.Tessaron.Chat:443/app?x#y"), O);
  EXPECT_EQ(url_origin_text("http://127.0.0.1:47613/app"), "http://127.0.0.1:47613");
  EXPECT_EQ(url_origin_text("not a url"), std::nullopt);
  EXPECT_EQ(url_origin_text(""), std::nullopt);
}

// Whatever the input, a navigation that stays in the app is about:blank or
// has exactly the configured origin. Checked with every corpus input
// against every tuple origin the corpus holds.
TEST(Links, InAppNavigationNeverLeavesTheConfiguredOrigin) {
  auto text = read_file(fs::path(TESSARON_TEST_SOURCE_DIR) / "tests/unit/core/url_corpus.json");
  ASSERT_TRUE(text.ok()) << text.error();
  auto corpus = json_parse_strict(*text);
  ASSERT_TRUE(corpus.ok()) << corpus.error();

  std::vector<std::string> inputs;
  std::set<std::string> origins = {std::string(O), "http://127.0.0.1:47613", "null", ""};
  for (const Json& c : *corpus) {
    inputs.push_back(c.at("input").get<std::string>());
    if (c.contains("href")) {
      inputs.push_back(c.at("href").get<std::string>());
      origins.insert(c.at("origin").get<std::string>());
    }
  }
  for (const auto& origin : origins) {
    for (const auto& input : inputs) {
      if (!may_navigate_in_app(input, origin)) continue;
      auto url = Url::parse(input);
      ASSERT_TRUE(url.ok()) << input;
      if (url->scheme() == "about" && url->pathname() == "blank") continue;
      EXPECT_TRUE(url->has_tuple_origin()) << input;
      EXPECT_EQ(url->origin(), origin) << input;
      EXPECT_EQ(url_origin_text(url->href()), origin) << input;
    }
  }
}

}  // namespace
}  // namespace tessaron
