/*
 * Checks the two steps that turn a JSON element into a game: reading it into a raw record, which
 * fails on members of the wrong shape, and deriving a `GameInfo`, which yields nothing when the id
 * or name cannot be used. The table drives both steps in that order and stops at the one where a
 * row is expected to fail. A second test reads executables alone and compares every field.
 */
#include "core/games/records.h"

#include <gtest/gtest.h>

namespace tessaron::games {
namespace {

// `outcome` doubles as a marker and an id, so no row may use either marker word as a real id. The
// defaults for `name` and `icon` let failing rows leave them out; a null `icon` expects none.
struct UsableCase {
  const char* element;
  // "unreadable", "unusable", or the id of the GameInfo.
  const char* outcome;
  const char* name = "";
  const char* icon = nullptr;
};

TEST(GameRecords, ElementsAreReadAndDerivedByTheFieldRules) {
  // A wrong kind of id, such as `true`, is still readable and only makes the game unusable, while
  // a wrong kind of name makes the element unreadable. The array form needs all five members: id,
  // name, executables, icon_hash, icon. 1e3 is a floating-point number, hence "1000.0". A null
  // `icon_hash` falls back to `icon`.
  const UsableCase cases[] = {
      {R"({"id":123,"name":"Numbered"})", "123", "Numbered"},
      {R"({"id":-7,"name":"N"})", "-7", "N"},
      {R"({"id":1.5,"name":"N"})", "1.5", "N"},
      {R"({"id":1e3,"name":"N"})", "1000.0", "N"},
      {R"({"id":18446744073709551615,"name":"N"})", "18446744073709551615", "N"},
      {R"({"id":"abc","name":""})", "abc", ""},
      {R"({"id":"","name":"N"})", "unusable"},
      {R"({"name":"N"})", "unusable"},
      {R"({"id":null,"name":"N"})", "unusable"},
      {R"({"id":true,"name":"N"})", "unusable"},
      {R"({"id":{"x":1},"name":"N"})", "unusable"},
      {R"({"id":"1"})", "unusable"},
      {R"({"id":"1","name":null})", "unusable"},
      {R"({"id":"1","name":5})", "unreadable"},
      {R"({"id":"1","name":"N","executables":null})", "unreadable"},
      {R"({"id":"1","name":"N","executables":{}})", "unreadable"},
      {R"({"id":"1","name":"N","executables":[{"name":"a.exe","is_launcher":null}]})", "unreadable"},
      {R"({"id":"1","name":"N","executables":[{"name":"a.exe","is_launcher":"yes"}]})", "unreadable"},
      {R"({"id":"1","name":"N","executables":[{"name":"a.exe","is_launcher":false}]})", "1", "N"},
      {R"({"id":"1","name":"N","executables":[{"name":"a.exe"}]})", "1", "N"},
      {R"({"id":"1","name":"N","executables":[{"name":7}]})", "unreadable"},
      {R"({"id":"1","name":"N","executables":[{"os":{}}]})", "unreadable"},
      {R"({"id":"1","name":"N","executables":[{"arguments":["-x"]}]})", "unreadable"},
      {R"({"id":"1","name":"N","executables":[["a.exe","win32",true,null]]})", "1", "N"},
      {R"({"id":"1","name":"N","executables":[["a.exe","win32",true]]})", "unreadable"},
      {R"({"id":"1","name":"N","executables":[5]})", "unreadable"},
      {R"({"id":"1","name":"N","icon_hash":"","icon":"i"})", "1", "N", nullptr},
      {R"({"id":"1","name":"N","icon":"i"})", "1", "N", "i"},
      {R"({"id":"1","name":"N","icon_hash":"h","icon":"i"})", "1", "N", "h"},
      {R"({"id":"1","name":"N","icon_hash":null,"icon":"i"})", "1", "N", "i"},
      {R"({"id":"1","name":"N","icon":3})", "unreadable"},
      {R"({"id":"1","name":"N","aliases":["x"],"extra":{"deep":[1,2]}})", "1", "N"},
      {R"(["1","Arrayed",[],null,null])", "1", "Arrayed"},
      {R"(["1","Arrayed",[],"h","i"])", "1", "Arrayed", "h"},
      {R"(["1","Arrayed",null,null,null])", "unreadable"},
      {R"(["1","Arrayed"])", "unreadable"},
      {R"(["1","Arrayed",[],null,null,null])", "unreadable"},
      {R"(42)", "unreadable"},
      {R"("game")", "unreadable"},
      {R"(null)", "unreadable"},
      {R"(true)", "unreadable"},
  };
  for (const UsableCase& c : cases) {
    SCOPED_TRACE(c.element);
    Result<RawGame> raw = raw_game_from_json(Json::parse(c.element));
    // Wrapped in `std::string` because comparing two `const char*` would compare addresses, not
    // text.
    if (std::string(c.outcome) == "unreadable") {
      EXPECT_FALSE(raw.ok());
      continue;
    }
    // Fatal, since the next line dereferences `raw`; a failure here also ends the test for the
    // rows that follow.
    ASSERT_TRUE(raw.ok()) << raw.error();
    std::optional<GameInfo> info = game_info_from_raw(*raw);
    if (std::string(c.outcome) == "unusable") {
      EXPECT_FALSE(info.has_value());
      continue;
    }
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->id, c.outcome);
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->icon, c.icon ? std::optional<std::string>(c.icon) : std::nullopt);
  }
}

TEST(GameRecords, ExecutablesKeepTheirFieldsInBothForms) {
  // One list mixes both forms of an executable. The array form holds name, os, is_launcher and
  // arguments by position.
  const Json list = Json::parse(
      R"([{"name":">Bin\\Game.exe","os":"win32","is_launcher":true,"arguments":"-x"},
          ["game.x86_64","linux",false,null],
          {}])");
  Result<std::vector<RawExe>> exes = raw_exe_list_from_json(list);
  ASSERT_TRUE(exes.ok()) << exes.error();
  ASSERT_EQ(exes->size(), 3u);
  // The leading `>`, the backslash and the letter case survive reading; the raw record is not
  // normalised.
  EXPECT_EQ((*exes)[0], (RawExe{">Bin\\Game.exe", "win32", true, "-x"}));
  EXPECT_EQ((*exes)[1], (RawExe{"game.x86_64", "linux", false, std::nullopt}));
  EXPECT_EQ((*exes)[2], RawExe{});
}

}  // namespace
}  // namespace tessaron::games
