/*
 * Runs API base discovery, the list download and the cached load against a local HTTP server that
 * gives out queued replies. The replies are taken in the order they were queued, so a whole fetch
 * needs two of them: the discovery answer first, then the list. Requests are counted relative to a
 * number taken before the call, because one server serves all cases of a table. Warnings are read
 * back from a mark in the recording logger. The cache tests keep one temporary config folder for
 * the length of a test, so a later load sees what an earlier one saved.
 */
#include "core/games/detectable_list.h"

#include <gtest/gtest.h>

#include "core/http_agent.h"
#include "tests/support/http_fixture.h"
#include "tests/support/recording_logger.h"
#include "tests/support/test_env.h"

using namespace std::literals;

namespace tessaron::games {
namespace {

using test::HttpFixture;
using test::HttpReply;

constexpr const char* kNative = "tessaron_native";

HttpReply json_reply(std::string body, int status = 200) {
  return HttpReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// The outer closing brace is the last character, which padded_base_document relies on when it
// reopens the object.
std::string base_document(const std::string& base_url) { return json_compact(Json{{"api", {{"baseUrl", base_url}}}}); }

TEST(DetectableList, DiscoveryNamesTheApiBaseOrFallsBack) {
  HttpFixture server;
  const std::string origin = server.origin();
  const std::string fallback = origin + "/api/v9";
  // Has the fixture's own port, so the host name is what differs from the origin. The table
  // expects it to be refused, while another port on the same host is accepted.
  const std::string foreign = "http://localhost:" + std::to_string(server.port()) + "/v2";
  const struct {
    const char* what;
    HttpReply reply;
    std::string api_base;
  } cases[] = {
      {"a base on the origin's host", json_reply(base_document(origin + "/v2")), origin + "/v2/api/v9"},
      {"a base on another port", json_reply(base_document("http://127.0.0.1:1/")), "http://127.0.0.1:1/api/v9"},
      {"a base on a foreign host", json_reply(base_document(foreign)), fallback},
      {"a base that is a number", json_reply(R"({"api":{"baseUrl":5}})"), fallback},
      {"no api object", json_reply(R"({"baseUrl":"http://127.0.0.1/x"})"), fallback},
      {"not JSON", json_reply("<html>"), fallback},
      {"an error status", json_reply(base_document(origin + "/v2"), 404), fallback},
      {"a redirect", HttpReply{302, {{"Location", "/v2/client"}}, ""}, fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.push_reply(c.reply);
    // The server keeps the requests of earlier cases too, so the check below compares with this
    // count and not with 1.
    const std::size_t before = server.requests().size();
    http::Client agent = new_http_agent();
    // Trailing slashes of the origin are not part of the request path.
    EXPECT_EQ(api_base_url(origin + "///", agent), c.api_base);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);  // a redirect is not followed
    EXPECT_EQ(requests.back().target, "/.well-known/tessaron/client");
    EXPECT_EQ(requests.back().header("User-Agent"), "TessaronDesktop/3.0.0");
  }
  // Nothing listens on this port, so the connection itself fails. That gives the default base as
  // well, and the single trailing slash is dropped before "/api/v9" is added.
  http::Client agent = new_http_agent();
  const std::string nobody = "http://127.0.0.1:" + std::to_string(test::unused_local_port());
  EXPECT_EQ(api_base_url(nobody + "/", agent), nobody + "/api/v9");
}

// A discovery document of exactly `size` bytes that names `base_url`.
std::string padded_base_document(const std::string& base_url, std::size_t size) {
  // Takes off the outer brace, adds an 8-character "pad" key with its opening quote, then filler,
  // then two closing characters. With a 40-byte base document and size 100: 39 + 8 = 47, 51 filler
  // bytes, 2 more make 100. The size must be at least the base document's length plus 9, or the
  // unsigned subtraction wraps round.
  std::string document = base_document(base_url);
  document.pop_back();
  document += R"(,"pad":")";
  document += std::string(size - document.size() - 2, 'x');
  document += "\"}";
  return document;
}

// Both documents are valid JSON and name the same base, so the length alone decides between them.
// The limit itself still counts as allowed.
TEST(DetectableList, ADiscoveryDocumentOverTheLimitGivesTheDefaultBase) {
  ASSERT_NE(test::recording_logger(), nullptr);
  HttpFixture server;
  const std::string origin = server.origin();
  const struct {
    const char* what;
    std::size_t size;
    std::string api_base;
    std::vector<std::string> warnings;
  } cases[] = {
      {"at the limit", kDiscoveryBodyLimit, origin + "/v2/api/v9", {}},
      {"one byte over",
       kDiscoveryBodyLimit + 1,
       origin + "/api/v9",
       {"WARN tessaron_native API discovery: the answer is larger than 16384 bytes, using the default API base"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.push_reply(json_reply(padded_base_document(origin + "/v2", c.size)));
    const std::size_t mark = test::recording_logger()->mark();
    http::Client agent = new_http_agent();
    EXPECT_EQ(api_base_url(origin, agent), c.api_base);
    // Compares the whole list of warnings, so the case at the limit also proves that nothing is
    // logged there.
    EXPECT_EQ(test::recording_logger()->since(mark, kNative), c.warnings);
  }

  // The list's own agent reads bodies far longer than the document may be.
  server.push_reply(json_reply(padded_base_document(origin + "/v2", 64u << 20)));
  // Refusing the long document must not spoil the fetch: this list is asked for at the default
  // base, so the target checked below has no "/v2".
  server.push_reply(json_reply("[]"));
  const std::size_t mark = test::recording_logger()->mark();
  ASSERT_TRUE(fetch_detectable_games(origin).ok());
  EXPECT_EQ(server.requests().back().target, "/api/v9/applications/detectable");
  EXPECT_EQ(
      test::recording_logger()->since(mark, kNative),
      std::vector<std::string>{
          "WARN tessaron_native API discovery: the answer is larger than 16384 bytes, using the default API base"});
}

// The entries of a list are not checked here: the 7 in the first case comes back with the rest. A
// redirect gives a parse error and not an HTTP error, since its empty body is read as the answer.
TEST(DetectableList, FetchAnswersTheListOrWhyNot) {
  HttpFixture server;
  const struct {
    const char* what;
    HttpReply reply;
    const char* error;  // a part of the error text; nullptr: the list
  } cases[] = {
      {"a list", json_reply(R"([{"id":"1","name":"A"},7])"), nullptr},
      {"an empty list with white space", json_reply(" [ ] \n"), nullptr},
      {"an object", json_reply(R"({"applications":[]})"), "The detectable games list isn't a list"},
      {"a cut list", json_reply(R"([{"id":"1",)"), "parse error"},
      {"bytes after the list", json_reply("[] []"), "parse error"},
      {"not UTF-8", json_reply("[\"caf\xe9\"]"), "UTF-8"},
      {"a zero byte after the list", json_reply(std::string("[{\"id\":\"1\",\"name\":\"A\"}]\0[]"sv)),
       "the text holds a zero byte"},
      {"an error status", json_reply("[]", 404), "HTTP 404"},
      {"a server error", json_reply("[]", 503), "HTTP 503"},
      {"a redirect to a list", HttpReply{301, {{"Location", "/api/v9/applications/detectable2"}}, ""}, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Answers discovery with an error, so each case asks for its list at the default base.
    server.push_reply(HttpReply{404, {}, ""});
    server.push_reply(c.reply);
    const std::size_t before = server.requests().size();
    Result<Json> list = fetch_detectable_games(server.origin());
    if (c.error == nullptr) {
      ASSERT_TRUE(list.ok()) << list.error();
      EXPECT_EQ(*list, Json::parse(c.reply.body));
    } else {
      ASSERT_FALSE(list.ok());
      EXPECT_NE(list.error().find(c.error), std::string::npos) << list.error();
    }
    const auto requests = server.requests();
    // Discovery and list make two requests. A followed redirect would add a third.
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests.back().target, "/api/v9/applications/detectable");
    EXPECT_EQ(requests.back().header("User-Agent"), "TessaronDesktop/3.0.0");
  }

  // The discovered base takes the list request.
  server.push_reply(json_reply(base_document(server.origin() + "/v2/")));
  server.push_reply(json_reply("[]"));
  ASSERT_TRUE(fetch_detectable_games(server.origin()).ok());
  // The base was given as "/v2/", and its trailing slash must not lead to a double slash in the
  // target.
  EXPECT_EQ(server.requests().back().target, "/v2/api/v9/applications/detectable");
}

// The body is complete, valid JSON, so an unexpected end can come only from cutting it at the
// limit.
TEST(DetectableList, AListLongerThanTheLimitFailsAsJson) {
  HttpFixture server;
  std::string body = "[";
  // The loop stops at most 9 bytes over the limit and the last element adds 2, so 16 spare bytes
  // are enough to avoid a second allocation.
  body.reserve(kListBodyLimit + 16);
  while (body.size() < kListBodyLimit + 8) body += "0,";
  body += "0]";
  server.push_reply(HttpReply{404, {}, ""});
  server.push_reply(json_reply(std::move(body)));
  Result<Json> list = fetch_detectable_games(server.origin());
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().find("unexpected end of input"), std::string::npos) << list.error();
}

// A test queues replies with serve(), calls load(), then looks at warnings() and cached().
// Repeating this within one test plays a later start of the program with the same config folder.
class GamesCache : public ::testing::Test {
 protected:
  // The helpers below use the logger without a null check, so a failed assertion here keeps the
  // test body from running.
  void SetUp() override { ASSERT_NE(test::recording_logger(), nullptr); }

  // Serves one fetch: no discovery document, then `list_reply`.
  void serve(HttpReply list_reply) {
    server_.push_reply(HttpReply{404, {}, ""});
    server_.push_reply(std::move(list_reply));
  }
  Json load() {
    // Moves the mark on each call, so warnings() covers the latest load and not the ones before
    // it.
    mark_ = test::recording_logger()->mark();
    return load_detectable_games(server_.origin(), config_);
  }
  std::vector<std::string> warnings() const { return test::recording_logger()->since(mark_, kNative); }
  // The marker text tells a file that can't be read from one that is empty.
  std::string cached() const { return read_file(config_ / "detectable-games.json").value_or("<none>"); }

  test::TempDir dir_;
  // These nested folders don't exist at first, so a save has to create them. The initialiser reads
  // dir_, which therefore must be declared before it.
  fs::path config_ = dir_.path() / "config" / "Tessaron" / "native";
  HttpFixture server_;
  std::size_t mark_ = 0;
};

TEST_F(GamesCache, AFetchedListIsSavedAndUsedWhenALaterFetchFails) {
  serve(json_reply("[ {\"id\": \"1\", \"name\": \"A\"} ]"));
  EXPECT_EQ(load(), Json::parse(R"([{"id":"1","name":"A"}])"));
  EXPECT_TRUE(warnings().empty());
  // The saved text is the parsed list written out again in compact form: the spaces of the reply
  // are gone.
  EXPECT_EQ(cached(), R"([{"id":"1","name":"A"}])");
  // The folder may be used by its owner and nobody else, whatever the process's umask is.
  EXPECT_EQ(fs::status(config_).permissions() & fs::perms::all, fs::perms::owner_all);
  // A finished save leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(config_ / "detectable-games.json.tmp"));

  // Valid JSON of the wrong kind counts as a failed fetch, so it must neither be returned nor
  // replace the saved copy.
  serve(json_reply(R"({"not":"a list"})"));
  EXPECT_EQ(load(), Json::parse(R"([{"id":"1","name":"A"}])"));
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "WARN tessaron_native using the saved games list: The detectable games list isn't a list"});
  EXPECT_EQ(cached(), R"([{"id":"1","name":"A"}])");

  serve(json_reply("[]", 500));
  EXPECT_EQ(load(), Json::parse(R"([{"id":"1","name":"A"}])"));
  ASSERT_EQ(warnings().size(), 1u);
  // The body "[]" would be a fine list, so this shows that the status is looked at first.
  EXPECT_NE(warnings()[0].find("HTTP 500"), std::string::npos);

  // Nesting that would overflow the stack when the list is copied or saved.
  serve(json_reply("[{\"id\":" + std::string(300000, '[') + std::string(300000, ']') + ",\"name\":\"B\"}]"));
  // The brackets are balanced and the outer value is a list, so the depth of 300000 levels is the
  // reason for refusing it.
  EXPECT_EQ(load(), Json::parse(R"([{"id":"1","name":"A"}])"));
  EXPECT_EQ(warnings(),
            std::vector<std::string>{
                "WARN tessaron_native using the saved games list: the text is nested deeper than 512 levels"});
  EXPECT_EQ(cached(), R"([{"id":"1","name":"A"}])");
}

// A fetched value must be a list, but a saved one is returned even when it is an object. The
// matcher then has to cope with it and finds no games.
TEST_F(GamesCache, ACachedValueOfAnyKindIsUsedAsItIs) {
  ASSERT_TRUE(create_private_dirs(config_));
  ASSERT_TRUE(write_file(config_ / "detectable-games.json", R"({"id":"1","name":"A"})"));
  serve(json_reply("[oops"));
  const Json list = load();
  EXPECT_EQ(list, Json::parse(R"({"id":"1","name":"A"})"));
  EXPECT_EQ(warnings().size(), 1u);
  EXPECT_EQ(build_game_matcher(list).games, 0u);
}

TEST_F(GamesCache, NoListAtAllTurnsDetectionOff) {
  const struct {
    const char* what;
    // nullopt leaves the config folder out altogether, and an empty text stands for a folder in
    // the place of the file.
    std::optional<std::string> cache;
  } cases[] = {{"no cache file", std::nullopt},
               {"a cache that is not JSON", "[1,"},
               {"a cache with a zero byte after the list", std::string("[{\"id\":\"1\",\"name\":\"A\"}]\0"sv)},
               {"a cache folder", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share config_, so what the case before left there has to go first.
    fs::remove_all(config_);
    if (c.cache) {
      ASSERT_TRUE(create_private_dirs(config_));
      if (c.cache->empty()) fs::create_directory(config_ / "detectable-games.json");
      else ASSERT_TRUE(write_file(config_ / "detectable-games.json", *c.cache));
    }
    serve(json_reply("", 404));
    // The caller gets an empty list and not a null value, so it can go on to build a matcher from
    // it.
    EXPECT_EQ(load(), Json::array());
    const auto lines = warnings();
    // The first line tells why the fetch failed and is logged before it is known whether the saved
    // copy can be used. The second says that it couldn't.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "WARN tessaron_native using the saved games list: The request failed (HTTP 404)");
    EXPECT_EQ(lines[1], "WARN tessaron_native game detection is off: no games list");
  }
}

TEST_F(GamesCache, AFailedSaveLeavesTheOldCopyWhole) {
  ASSERT_TRUE(create_private_dirs(config_));
  ASSERT_TRUE(write_file(config_ / "detectable-games.json", R"([{"id":"old","name":"Old"}])"));
  // The temporary file can't be made: a folder stands in its place.
  fs::create_directory(config_ / "detectable-games.json.tmp");
  serve(json_reply(R"([{"id":"new","name":"New"}])"));
  // The fetched list is still returned: saving it is a side task whose failure doesn't fail the
  // load.
  EXPECT_EQ(load(), Json::parse(R"([{"id":"new","name":"New"}])"));
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(cached(), R"([{"id":"old","name":"Old"}])");
}

TEST_F(GamesCache, ALinkAtTheTemporaryNameIsNotWrittenThrough) {
  ASSERT_TRUE(create_private_dirs(config_));
  const fs::path victim = dir_.path() / "victim.txt";
  ASSERT_TRUE(write_file(victim, "the user's own file"));
  // Opening this name for writing in the usual way would follow the link and overwrite the victim
  // file.
  fs::create_symlink(victim, config_ / "detectable-games.json.tmp");
  serve(json_reply(R"([{"id":"new","name":"New"}])"));
  EXPECT_EQ(load(), Json::parse(R"([{"id":"new","name":"New"}])"));
  EXPECT_EQ(read_file(victim).value_or(""), "the user's own file");
  // symlink_status doesn't follow links, so it would show a link that had been renamed into place.
  EXPECT_EQ(fs::symlink_status(config_ / "detectable-games.json").type(), fs::file_type::regular);
  EXPECT_EQ(cached(), R"([{"id":"new","name":"New"}])");
}

}  // namespace
}  // namespace tessaron::games
