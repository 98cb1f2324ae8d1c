#include "core/games/matcher.h"

#include <gtest/gtest.h>

namespace tessaron::games {
namespace {

// The final `true` marks the text as a full path, so rules that name a folder can be checked
// against it. With `name_only` the folder is unknown, and the matcher has to be content with the
// file name.
ProcessCandidate with_path(std::string path, std::optional<std::string> command_line = std::nullopt) {
  return ProcessCandidate{std::move(path), std::move(command_line), 100, true};
}
ProcessCandidate name_only(std::string name, std::optional<std::string> command_line = std::nullopt) {
  return ProcessCandidate{std::move(name), std::move(command_line), 100, false};
}

// The pointers are not owned; the rows fill them from string literals and the constants below,
// which live as long as the program.
struct MatchCase {
  const char* what;
  const char* list;
  ProcessCandidate candidate;
  const char* expected;  // game id, or nullptr for none
};

// Both sides become an optional id before they are compared, so an unexpected match and a missing
// one each fail with a readable value and nothing empty is dereferenced.
void expect_match(const MatchCase& c) {
  SCOPED_TRACE(c.what);
  const GameMatcher matcher = build_game_matcher(Json::parse(c.list));
  std::optional<GameInfo> game = match_process(matcher, c.candidate);
  EXPECT_EQ(game ? std::optional<std::string>(game->id) : std::nullopt,
            c.expected ? std::optional<std::string>(c.expected) : std::nullopt);
}

constexpr const char* kFoo = R"([{"id":"foo","name":"Foo","executables":[{"name":"foo.exe","os":"win32"}]}])";
// Foo64.exe yields the keys foo64.exe and foo.exe, so it reaches both games. By name alone that is
// a tie and gives no match; with a path, the rule for the file's own name wins and gives b.
constexpr const char* kFooAndFoo64 = R"([
  {"id":"a","name":"A","executables":[{"name":"foo.exe"}]},
  {"id":"b","name":"B","executables":[{"name":"foo64.exe"}]}])";
// Game a needs `--foo` on the command line. Without it a name-only Foo64.exe still gets no match,
// although b's rule fits: a game whose arguments are absent keeps the name ambiguous.
constexpr const char* kFooWithArguments = R"([
  {"id":"a","name":"A","executables":[{"name":"foo.exe","arguments":"--foo"}]},
  {"id":"b","name":"B","executables":[{"name":"foo64.exe"}]}])";
// Three rules of rising weight for one file. D:\X\Bin\Game.exe fits a and b, and b wins by its
// folder; adding `-connect` lets c win over both; in D:\X\Other only a is left.
constexpr const char* kGameRules = R"([
  {"id":"a","name":"A","executables":[{"name":"game.exe"}]},
  {"id":"b","name":"B","executables":[{"name":"bin/game.exe"}]},
  {"id":"c","name":"C","executables":[{"name":"game.exe","arguments":"-connect"}]}])";
// javaw.exe is listed both bare and with a folder, to show that only the folder rule can claim a
// Java process that is not Minecraft.
constexpr const char* kMinecraft = R"([
  {"id":"java-rule","name":"Some Java Game","executables":[{"name":"javaw.exe"},{"name":"jre/bin/javaw.exe"}]},
  {"id":"mc","name":"Minecraft","executables":[{"name":"minecraft.exe"}]}])";
// None of these rules sets `is_launcher`, so the refusals expected for this list cannot come from
// that flag.
constexpr const char* kLaunchers = R"([
  {"id":"s","name":"Steam","executables":[{"name":"Steam.exe"},{"name":"steamwebhelper.exe"},{"name":"bin/steam"}]}])";

TEST(GameMatcher, MatchesProcessesByTheListedExecutables) {
  const MatchCase cases[] = {
      {"variant of a bare name, with a path", kFoo, with_path("C:\\Games\\Foo\\Foo64.exe"), "foo"},
      {"variant of a bare name, name only, one game", kFoo, name_only("Foo64.exe"), "foo"},
      {"name only, two games among the pairs", kFooAndFoo64, name_only("Foo64.exe"), nullptr},
      {"name only, two games, arguments decide", kFooWithArguments, name_only("Foo64.exe", "Foo64.exe --foo"), "a"},
      {"name only, two games, arguments missing", kFooWithArguments, name_only("Foo64.exe", "Foo64.exe"), nullptr},
      {"with a path, two games: the file's own rule", kFooAndFoo64, with_path("/g/foo64.exe"), "b"},
      {"path-qualified rule beats the bare one", kGameRules, with_path("D:\\X\\Bin\\Game.exe"), "b"},
      {"rule with arguments wins", kGameRules, with_path("D:\\X\\Bin\\Game.exe", "Game.exe -connect 1"), "c"},
      {"arguments are case-sensitive", kGameRules, with_path("D:\\X\\Bin\\Game.exe", "Game.exe -CONNECT"), "b"},
      {"qualified rule needs its folder", kGameRules, with_path("D:\\X\\Other\\Game.exe"), "a"},
      {"exact rule refuses a variant", R"([{"id":"e","name":"E","executables":[{"name":">game.exe"}]}])",
       with_path("/g/game64.exe"), nullptr},
      {"exact rule takes the file itself", R"([{"id":"e","name":"E","executables":[{"name":">Game.exe"}]}])",
       with_path("/g/GAME.EXE"), "e"},
      {"bare rule takes a variant", R"([{"id":"e","name":"E","executables":[{"name":"game.exe"}]}])",
       with_path("/g/game64.exe"), "e"},
      {"backslashes in listed names", R"([{"id":"b","name":"B","executables":[{"name":"Bin\\Game.exe"}]}])",
       with_path("/opt/x/bin/game.exe"), "b"},
      {"qualified rule, name only, one game", R"([{"id":"b","name":"B","executables":[{"name":"bin/game.exe"}]}])",
       name_only("game.exe"), "b"},
      {"qualified rule, path elsewhere", R"([{"id":"b","name":"B","executables":[{"name":"bin/game.exe"}]}])",
       with_path("/x/game.exe"), nullptr},
      {"qualified rule through a variant, folder in the path",
       R"([{"id":"b","name":"B","executables":[{"name":"bin/game.exe"}]}])", with_path("/x/bin/game.exe/game64.exe"),
       "b"},
      {".app piece of a path",
       R"([{"id":"m","name":"M","executables":[{"name":"foo.app","os":"darwin"},{"name":"foo.app"}]}])",
       with_path("/Applications/Foo.app/Contents/MacOS/foo"), "m"},
      {"equal scores keep the earlier game",
       R"([{"id":"first","name":"1","executables":[{"name":"game.exe"}]},
           {"id":"second","name":"2","executables":[{"name":"game.exe"}]}])",
       with_path("/g/game.exe"), "first"},
      {"unicode case", R"([{"id":"u","name":"U","executables":[{"name":"ÄRGER.exe"}]}])",
       with_path("C:\\Spiele\\ärger.EXE"), "u"},
      {"empty path", kFoo, name_only(""), nullptr},
      {"unknown program", kFoo, with_path("/usr/bin/bash"), nullptr},
      {"listed launcher", kLaunchers, with_path("C:\\Steam\\Steam.exe"), nullptr},
      {"listed web helper", kLaunchers, name_only("steamwebhelper.exe"), nullptr},
      {"launcher file under a folder rule", kLaunchers, with_path("/usr/bin/steam"), nullptr},
      {"rule flagged as launcher", R"([{"id":"l","name":"L","executables":[{"name":"game.exe","is_launcher":true}]}])",
       with_path("/g/game.exe"), nullptr},
  };
  for (const MatchCase& c : cases) expect_match(c);
}

TEST(GameMatcher, IndexesOnlyWindowsAndLinuxExecutables) {
  const struct {
    const char* os;
    bool indexed;
  } cases[] = {{R"("win32")", true},   {R"("linux")", true},  {"null", true},
               {R"("darwin")", false}, {R"("Win32")", false}, {R"("")", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os);
    const std::string list =
        std::string(R"([{"id":"g","name":"G","executables":[{"name":"game.bin","os":)") + c.os + "}]}]";
    const GameMatcher matcher = build_game_matcher(Json::parse(list));
    EXPECT_EQ(matcher.games, 1u);
    EXPECT_EQ(match_process(matcher, with_path("/opt/g/game.bin")).has_value(), c.indexed);
  }
}

TEST(GameMatcher, TellsMinecraftByItsJavaCommandLine) {
  // One strong marker, such as the main class, is enough, but `--assetIndex` needs `--gameDir` or
  // `--accessToken` beside it. The result is the list's Minecraft entry, so a list without one
  // gives no match. Other Java processes are held to a stricter rule than ordinary files: a bare
  // rule never claims them here, and the folder rule needs a real path.
  const MatchCase cases[] = {
      {"launcher brand", kMinecraft, name_only("javaw.exe", "javaw -Dminecraft.launcher.brand=x"), "mc"},
      {"main class", kMinecraft, with_path("/usr/bin/java", "java -cp x net.minecraft.client.main.Main"), "mc"},
      {"forge", kMinecraft, name_only("java", "java cpw.mods.modlauncher.Launcher"), "mc"},
      {"asset index alone", kMinecraft, name_only("javaw.exe", "javaw --assetIndex 17"), nullptr},
      {"asset index and game dir", kMinecraft, name_only("javaw.exe", "javaw --assetIndex 17 --gameDir /m"), "mc"},
      {"asset index and token", kMinecraft, name_only("javaw.exe", "javaw --assetIndex 17 --accessToken t"), "mc"},
      {"markers are case-sensitive", kMinecraft, name_only("java", "java NET.MINECRAFT.CLIENT.MAIN.MAIN"), nullptr},
      {"other java, bare rule", kMinecraft, with_path("C:\\Java\\javaw.exe", "javaw -jar other.jar"), nullptr},
      {"other java, folder rule", kMinecraft, with_path("C:\\Game\\JRE\\bin\\javaw.exe", "javaw -jar g.jar"),
       "java-rule"},
      {"other java without a path", kMinecraft, name_only("javaw.exe", "javaw -jar g.jar"), nullptr},
      {"no command line", kMinecraft, name_only("javaw.exe"), nullptr},
      {"no Minecraft entry", kFoo, name_only("javaw.exe", "javaw net.minecraft.client.main.Main"), nullptr},
      {"the entry's own executable", kMinecraft, with_path("C:\\MC\\MinecraftLauncher64.exe"), nullptr},
      {"the entry's own executable, exact name", kMinecraft, with_path("C:\\MC\\minecraft.exe"), "mc"},
  };
  for (const MatchCase& c : cases) expect_match(c);
}

TEST(GameMatcher, PrefersTheEntryWithTheMainClassAsMinecraft) {
  // Of the four elements only two count as games. by-name qualifies once its name is trimmed and
  // case-folded; by-args comes later but wins through the main class in its arguments, even though
  // that executable is for darwin and flagged as a launcher.
  const GameMatcher matcher = build_game_matcher(Json::parse(R"([
    "not a game",
    {"id":"by-name","name":"  MineCraft \t","executables":[]},
    {"id":"by-args","name":"Minecraft Java","executables":[
      {"name":"javaw.exe","os":"darwin","is_launcher":true,"arguments":"x net.minecraft.client.main.Main"}]},
    {"id":"","name":"unusable"}])"));
  EXPECT_EQ(matcher.games, 2u);
  ASSERT_TRUE(matcher.minecraft.has_value());
  EXPECT_EQ(matcher.minecraft->id, "by-args");

  // An entry without executables can still be the Minecraft entry. Trimming serves the comparison
  // only; the stored name keeps its blanks.
  const GameMatcher by_name = build_game_matcher(Json::parse(R"([{"id":"n","name":" minecraft ","icon":"i"}])"));
  EXPECT_EQ(by_name.minecraft, (GameInfo{"n", " minecraft ", "i"}));
  // A top-level object is not a list, so it yields no entry even though its members would fit.
  EXPECT_FALSE(build_game_matcher(Json::parse(R"({"id":"n","name":"Minecraft"})")).minecraft.has_value());
}

// The order of the keys is checked too, with the file's own name first. From game.x64.exe,
// dropping 64, .x64 and x64 in turn gives game.x.exe, game.exe and game..exe. A single 64 is
// dropped at a time, so 6464.exe gives 64.exe and nothing shorter.
TEST(GameMatcher, DerivesTheLookupKeysOfAFileName) {
  const struct {
    const char* file;
    std::vector<std::string> keys;
  } cases[] = {
      {"game64.exe", {"game64.exe", "game.exe"}},
      {"game_x64.exe", {"game_x64.exe", "game_x.exe", "game_.exe"}},
      {"game.x64.exe", {"game.x64.exe", "game.x.exe", "game.exe", "game..exe"}},
      {"game_64.exe", {"game_64.exe", "game_.exe", "game.exe"}},
      {"game.exe", {"game.exe"}},
      {"6464.exe", {"6464.exe", "64.exe"}},
  };
  for (const auto& c : cases) EXPECT_EQ(exe_name_variants(c.file), c.keys) << c.file;
}

TEST(GameMatcher, HandsOutTheGameIdentity) {
  const GameMatcher matcher = build_game_matcher(
      Json::parse(R"([{"id":7,"name":"Seven","icon_hash":"abc","executables":[{"name":"seven.exe"}]}])"));
  EXPECT_EQ(match_process(matcher, with_path("/s/seven.exe")), (GameInfo{"7", "Seven", "abc"}));
}

}  // namespace
}  // namespace tessaron::games
