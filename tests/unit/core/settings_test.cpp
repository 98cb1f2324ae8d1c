#include "core/settings.h"

#include <stdlib.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "core/origin.h"

using namespace std::literals;

namespace tessaron {
namespace {

// Sets or clears environment variables for one test and puts them back.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tessaron-settings-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_all(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : "<unreadable>";
}

Settings with(void (*change)(Settings&)) {
  Settings s = default_settings();
  change(s);
  return s;
}

TEST(Settings, DefaultsAreTheFixedSet) {
  const Settings s = default_settings();
  EXPECT_EQ(s.origin, builtin_origin());
  EXPECT_FALSE(s.start_minimized);
  EXPECT_EQ(s.zoom, 1.0);
  EXPECT_FALSE(s.native_title_bar);
  EXPECT_TRUE(s.noise_suppression);
  EXPECT_TRUE(s.minimize_to_tray);
  EXPECT_TRUE(s.check_updates);
  EXPECT_FALSE(s.window);
  EXPECT_FALSE(s.maximized);
  EXPECT_EQ(s.share_height, 720u);
  EXPECT_EQ(s.share_fps, 30u);
  EXPECT_FALSE(s.share_audio);
  EXPECT_FALSE(s.share_chosen);
  EXPECT_FALSE(s.last_guild);
  EXPECT_FALSE(s.last_channel);
}

struct ReadCase {
  const char* name;
  std::string text;
  std::optional<Settings> want;  // nothing: the file is refused
};

TEST(Settings, ReaderTakesWellFormedFilesAndRefusesTheRestWhole) {
  const std::string sixteen = "[\"o\",false,1,false,true,true,true,null,false,720,30,false,false,null,null,1]";
  const ReadCase cases[] = {
      {"empty object", "{}", default_settings()},
      {"white space around", " \t\r\n{}\n\n", default_settings()},
      {"empty array", "[]", default_settings()},
      {"only zoom, integer", R"({"zoom": 2})", with([](Settings& s) { s.zoom = 2.0; })},
      {"every key, any order",
       R"({"last_channel":"c","last_guild":"g","share_chosen":true,"share_audio":true,"share_fps":60,
           "share_height":1080,"maximized":true,"window":[1.5,-2,800,600.25],"check_updates":false,
           "minimize_to_tray":false,"noise_suppression":false,"native_title_bar":true,"zoom":1.25,
           "start_minimized":true,"origin":"https://elsewhere.example"})",
       Settings{"https://elsewhere.example", true, 1.25, true, false, false, false,
                std::array<float, 4>{1.5f, -2.0f, 800.0f, 600.25f}, true, 1080, 60, true, true, "g", "c"}},
      {"unknown nested key skipped", R"({"extra":{"a":[1,{"b":null}]},"zoom":1.5,"more":[[],{}]})",
       with([](Settings& s) { s.zoom = 1.5; })},
      {"array of three", R"(["https://x.example", true, 0.5])", with([](Settings& s) {
         s.origin = "https://x.example";
         s.start_minimized = true;
         s.zoom = 0.5;
       })},
      {"window null", R"({"window":null,"maximized":true})", with([](Settings& s) { s.maximized = true; })},
      {"window rounded to 32 bits", R"({"window":[0.1, 16777217, 3.4028235e38, -1e-50]})", with([](Settings& s) {
         s.window = std::array<float, 4>{0.1f, 16777216.0f, FLT_MAX, -0.0f};
       })},
      {"share limits", R"({"share_height":0,"share_fps":4294967295})", with([](Settings& s) {
         s.share_height = 0;
         s.share_fps = 4294967295u;
       })},
      {"key case matters", R"({"Zoom":"x","ZOOM":null})", default_settings()},

      {"nothing", "", std::nullopt},
      {"only white space", " \n\t ", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
      {"trailing bytes", "{} x", std::nullopt},
      {"second value", "{}{}", std::nullopt},
      {"invalid UTF-8", "{\"last_guild\":\"\xFF\"}", std::nullopt},
      {"not an object or array", "1", std::nullopt},
      {"string value", "\"settings\"", std::nullopt},
      {"duplicate key", R"({"zoom":1,"zoom":1})", std::nullopt},
      {"array of sixteen", sixteen, std::nullopt},
      {"fps as float", R"({"zoom":2,"share_fps":30.0})", std::nullopt},
      {"fps with exponent", R"({"share_fps":1e2})", std::nullopt},
      {"height negative", R"({"share_height":-1})", std::nullopt},
      {"fps beyond 32 bits", R"({"share_fps":4294967296})", std::nullopt},
      {"fps beyond 64 bits", R"({"share_fps":18446744073709551616})", std::nullopt},
      {"flag null", R"({"maximized":null})", std::nullopt},
      {"flag as number", R"({"maximized":1})", std::nullopt},
      {"zoom as string", R"({"zoom":"1"})", std::nullopt},
      {"zoom beyond double range, default zoom", R"({"zoom":1e309,"share_fps":60,"maximized":true})",
       with([](Settings& s) {
         s.share_fps = 60;
         s.maximized = true;
       })},
      {"negative zoom beyond double range", R"(["o",true,-1e400])", with([](Settings& s) {
         s.origin = "o";
         s.start_minimized = true;
       })},
      {"zoom as an integer beyond double range", "{\"zoom\":1" + std::string(400, '0') + "}", default_settings()},
      {"huge number under an unknown key", R"({"extra":[1e999,-1e999],"zoom":2})",
       with([](Settings& s) { s.zoom = 2.0; })},
      {"tiny zoom is zero", R"({"zoom":1e-400})", with([](Settings& s) { s.zoom = 0.0; })},
      {"origin null", R"({"origin":null})", std::nullopt},
      {"guild as number", R"({"last_guild":5})", std::nullopt},
      {"window of three", R"({"window":[1,2,3]})", std::nullopt},
      {"window of five", R"({"window":[1,2,3,4,5]})", std::nullopt},
      {"window with null", R"({"window":[1,2,null,4]})", std::nullopt},
      {"window beyond float", R"({"window":[1,2,1e39,4]})", std::nullopt},
      {"window beyond double", R"({"window":[1,2,1e309,4]})", std::nullopt},
      {"fps beyond double", R"({"share_fps":1e309})", std::nullopt},
      {"malformed huge number", R"({"zoom":01e400})", std::nullopt},
      {"zero byte after the object", std::string("{\"zoom\":2}\0garbage"sv), std::nullopt},
      {"zero byte before the end", std::string("{\"zoom\":2\0}"sv), std::nullopt},
      {"window as object", R"({"window":{}})", std::nullopt},
      {"wrong type in array form", R"(["o", "yes"])", std::nullopt},
      {"malformed unknown value", R"({"extra":[1,],"zoom":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_settings(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_FALSE(got.ok()) << c.name;
    }
  }
}

TEST(Settings, WriterLayoutIsExact) {
  EXPECT_EQ(*settings_text(default_settings()),
            "{\n"
            "  \"origin\": \"" +
                std::string(builtin_origin()) +
                "\",\n"
                "  \"start_minimized\": false,\n"
                "  \"zoom\": 1.0,\n"
                "  \"native_title_bar\": false,\n"
                "  \"noise_suppression\": true,\n"
                "  \"minimize_to_tray\": true,\n"
                "  \"check_updates\": true,\n"
                "  \"window\": null,\n"
                "  \"maximized\": false,\n"
                "  \"share_height\": 720,\n"
                "  \"share_fps\": 30,\n"
                "  \"share_audio\": false,\n"
                "  \"share_chosen\": false,\n"
                "  \"last_guild\": null,\n"
                "  \"last_channel\": null\n"
                "}");

  const Settings s{"https://a.example/\xFF\"",
                   true,
                   std::numeric_limits<double>::infinity(),
                   true,
                   false,
                   false,
                   false,
                   std::array<float, 4>{0.1f, -20.0f, 1e20f, FLT_MAX},
                   true,
                   0,
                   4294967295u,
                   true,
                   true,
                   "guild \"1\"",
                   "\xC3\xA9"};
  EXPECT_EQ(*settings_text(s),
            "{\n"
            "  \"origin\": \"https://a.example/\xEF\xBF\xBD\\\"\",\n"
            "  \"start_minimized\": true,\n"
            "  \"zoom\": 1.0,\n"
            "  \"native_title_bar\": true,\n"
            "  \"noise_suppression\": false,\n"
            "  \"minimize_to_tray\": false,\n"
            "  \"check_updates\": false,\n"
            "  \"window\": [\n"
            "    0.1,\n"
            "    -20.0,\n"
            "    1e+20,\n"
            "    3.4028235e+38\n"
            "  ],\n"
            "  \"maximized\": true,\n"
            "  \"share_height\": 0,\n"
            "  \"share_fps\": 4294967295,\n"
            "  \"share_audio\": true,\n"
            "  \"share_chosen\": true,\n"
            "  \"last_guild\": \"guild \\\"1\\\"\",\n"
            "  \"last_channel\": \"\xC3\xA9\"\n"
            "}");
}

TEST(Settings, ValuesThatAreNotFiniteNeverMakeAFileThatIsRefused) {
  Settings s = default_settings();
  s.zoom = std::numeric_limits<double>::quiet_NaN();
  s.window = std::array<float, 4>{1.0f, std::numeric_limits<float>::infinity(), 800.0f, 600.0f};
  s.share_fps = 60;
  const auto back = parse_settings(*settings_text(s));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->zoom, 1.0);
  EXPECT_FALSE(back->window.has_value());
  EXPECT_EQ(back->share_fps, 60u);
}

TEST(Settings, FloatsReadBackExactly) {
  const double zooms[] = {1.0, 0.1, 1.1, 2.95, 1e-7, 123456789.0, 1e300, -0.0, 5e-324, DBL_MAX};
  const float coords[] = {0.1f, 0.3f, 1e-45f, FLT_MIN, -FLT_MAX, 16777216.0f, 1234.5677f, 3e10f, 7e-39f, 0.0f};
  for (std::size_t i = 0; i < std::size(zooms); ++i) {
    Settings s = default_settings();
    s.zoom = zooms[i];
    s.window = std::array<float, 4>{coords[i], -coords[i], coords[(i + 1) % std::size(coords)], 1.0f};
    const auto text = settings_text(s);
    const auto back = parse_settings(*text);
    ASSERT_TRUE(back.ok()) << *text;
    EXPECT_EQ(back->zoom, s.zoom) << *text;
    EXPECT_EQ(back->window, s.window) << *text;
  }
}

class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("TESSARON_CONFIG_DIR", (dir_.path() / "a" / "b").string()); }
  fs::path config() const { return dir_.path() / "a" / "b"; }

  TempDir dir_;
  EnvGuard env_;
};

TEST_F(SettingsFiles, SaveThenLoadGivesTheRecordWithTheBuiltInOrigin) {
  EXPECT_EQ(load_settings(), default_settings());  // no file yet

  Settings s = default_settings();
  s.origin = "https://other.example";
  s.zoom = 1.1;
  s.window = std::array<float, 4>{10.5f, 20.0f, 1280.0f, 800.0f};
  s.share_fps = 60;
  s.last_guild = "123";
  save_settings(s);

  EXPECT_EQ(fs::status(config()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(config() / "settings.tmp"));
  const std::string text = read_all(config() / "settings.json");
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text, *settings_text(s));

  Settings want = s;
  want.origin = std::string(builtin_origin());
  EXPECT_EQ(load_settings(), want);
}

TEST_F(SettingsFiles, LoadGivesDefaultsForBadFiles) {
  ASSERT_TRUE(create_private_dirs(config()).ok());
  const std::string bad[] = {"", "\xEF\xBB\xBF{}", R"({"zoom":2,"share_fps":30.0})", "{\"last_guild\":\"\xC0\"}"};
  for (const auto& text : bad) {
    ASSERT_TRUE(write_file(config() / "settings.json", text).ok());
    EXPECT_EQ(load_settings(), default_settings()) << text;
  }
  ASSERT_TRUE(write_file(config() / "settings.json", R"({"origin":"https://evil.example","zoom":2})").ok());
  EXPECT_EQ(load_settings(), with([](Settings& s) { s.zoom = 2.0; }));

  fs::remove(config() / "settings.json");
  fs::create_directory(config() / "settings.json");
  EXPECT_EQ(load_settings(), default_settings());
}

TEST_F(SettingsFiles, FailedSavesAreSilentAndKeepTheOldFile) {
  Settings old = default_settings();
  old.zoom = 2.0;
  save_settings(old);
  const std::string before = read_all(config() / "settings.json");

  fs::create_directory(config() / "settings.tmp");
  Settings next = old;
  next.zoom = 3.0;
  EXPECT_NO_THROW(save_settings(next));
  EXPECT_EQ(read_all(config() / "settings.json"), before);
  EXPECT_EQ(load_settings().zoom, 2.0);

  // settings.json itself a folder: the rename fails and the folder stays.
  fs::remove(config() / "settings.tmp");
  fs::remove(config() / "settings.json");
  fs::create_directories(config() / "settings.json" / "inside");
  EXPECT_NO_THROW(save_settings(next));
  EXPECT_TRUE(fs::is_directory(config() / "settings.json" / "inside"));

  // The folder itself can't be made: a file stands in its place.
  env_.set("TESSARON_CONFIG_DIR", (dir_.path() / "blocked" / "x").string());
  ASSERT_TRUE(write_file(dir_.path() / "blocked", "file").ok());
  EXPECT_NO_THROW(save_settings(next));
  EXPECT_EQ(read_all(dir_.path() / "blocked"), "file");
}

struct DirCase {
  const char* name;
  std::map<std::string, std::optional<std::string>> env;  // nothing: unset
  std::string config, cache, home;
};

TEST(SettingsDirs, FoldersFollowTheEnvironment) {
  const std::optional<std::string> unset;
  const std::map<std::string, std::optional<std::string>> none = {
      {"TESSARON_CONFIG_DIR", unset},
      {"TESSARON_CACHE_DIR", unset},
      {"XDG_CONFIG_HOME", unset},
      {"XDG_CACHE_HOME", unset},
      {"HOME", unset},
      {"USERPROFILE", unset},
  };
  const DirCase cases[] = {
      {"own variables win, unchanged",
       {{"TESSARON_CONFIG_DIR", "/c/"}, {"TESSARON_CACHE_DIR", "rel"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}},
       "/c/",
       "rel",
       "/h"},
      {"XDG folders when absolute",
       {{"XDG_CONFIG_HOME", "/xc"}, {"XDG_CACHE_HOME", "/xk"}, {"HOME", "/h"}},
       "/xc/Tessaron/native",
       "/xk/Tessaron/native-cache",
       "/h"},
      {"empty own and relative XDG fall back to home",
       {{"TESSARON_CONFIG_DIR", ""},
        {"TESSARON_CACHE_DIR", ""},
        {"XDG_CONFIG_HOME", "xc"},
        {"XDG_CACHE_HOME", ""},
        {"HOME", "/h"}},
       "/h/.config/Tessaron/native",
       "/h/.cache/Tessaron/native-cache",
       "/h"},
      {"USERPROFILE when HOME is empty",
       {{"HOME", ""}, {"USERPROFILE", "/u"}},
       "/u/.config/Tessaron/native",
       "/u/.cache/Tessaron/native-cache",
       "/u"},
      {"nothing set: the current folder", {}, "./.config/Tessaron/native", "./.cache/Tessaron/native-cache", "."},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    for (const auto& [name, value] : none) env.set(name, value);
    for (const auto& [name, value] : c.env) env.set(name, value);
    EXPECT_EQ(config_dir().string(), c.config) << c.name;
    EXPECT_EQ(cache_dir().string(), c.cache) << c.name;
    EXPECT_EQ(home_dir().string(), c.home) << c.name;
  }
}

TEST(Settings, DefaultApiBaseDropsEveryTrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://a.example", "https://a.example/api/v9"},
      {"https://a.example/", "https://a.example/api/v9"},
      {"https://a.example//", "https://a.example/api/v9"},
      {"", "/api/v9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(default_api_base(in), out) << in;
}

}  // namespace
}  // namespace tessaron
