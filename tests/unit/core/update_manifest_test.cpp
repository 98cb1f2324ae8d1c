/*
 * Checks the path from the text of an update manifest to a decision. The YAML is turned into JSON
 * under strict rules, version, notes and channel are read from it, the entry for the platform and
 * architecture is validated, and decide_update weighs all this against the running version,
 * install kind and channel. Small builders write the manifest text, so a test can change one field
 * and leave the rest valid. They put the entry under the linux key, so the expectations hold for
 * Linux.
 */
#include "core/update/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base64.h"

namespace tessaron {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// 64 bytes, the length of a SHA-512 digest, make 88 base64 characters: 21 full groups of three and
// one byte over, hence the closing "==".
const std::string kDigest = base64_encode(std::string(64, '\x5a'));

// The entry goes last because its four-space lines nest under x64. Unless empty, extra must end in
// a line feed, or the linux key would run on from it.
std::string manifest_text(const std::string& version, const std::string& entry,
                          const std::string& extra = "channel: production\n") {
  return "version: " + version + "\nnotes: Faster start\n" + extra + "linux:\n  x64:\n" + entry;
}

// Values are pasted in as raw YAML, so a caller can choose the type that is read: 12 is a number,
// "12" in quotes is text.
std::string entry(const std::string& file, const std::string& size, const std::string& sha512) {
  return "    file: " + file + "\n    size: " + size + "\n    sha512: " + sha512 + "\n";
}

// Must stay below kDigest: variables like these are initialised in the order in which the file
// defines them.
const std::string kGoodEntry = entry("linux/Tessaron-3.1.0.AppImage", "1234", kDigest);

UpdateManifest parsed(const std::string& text) {
  auto m = parse_update_manifest(text);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error());
  return m.ok() ? *m : UpdateManifest{};
}

TEST(UpdateVersion, ParsesOnlyThreeNumbersWithOptionalPreReleaseAndBuild) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  };
  // The build part starts at the plus, so the hyphen in 1.2.3+build-5 opens no pre-release. A
  // build is kept only as a number: 7.12 gives its last part, 12, while abc and build-5 give none
  // yet leave the version valid. 18446744073709551615 is the largest unsigned 64-bit value; one
  // more is refused, not wrapped.
  const Case cases[] = {
      {" 3.1.0 ", Version{3, 1, 0, std::nullopt, std::nullopt}},
      {"\t3.1.0\n", Version{3, 1, 0, std::nullopt, std::nullopt}},
      {"03.001.0", Version{3, 1, 0, std::nullopt, std::nullopt}},
      {"3.1.0+", Version{3, 1, 0, std::nullopt, std::nullopt}},
      {"3.1.0+abc", Version{3, 1, 0, std::nullopt, std::nullopt}},
      {"3.1.0+7.12", Version{3, 1, 0, std::nullopt, 12}},
      {"3.1.0-rc-1", Version{3, 1, 0, "rc-1", std::nullopt}},
      {"1.2.3+build-5", Version{1, 2, 3, std::nullopt, std::nullopt}},
      {"3.1.0-rc.1+9", Version{3, 1, 0, "rc.1", 9}},
      {"18446744073709551615.0.0", Version{18446744073709551615u, 0, 0, std::nullopt, std::nullopt}},
      {"v3.1.0", std::nullopt},
      {"3.1", std::nullopt},
      {"3.1.0.0", std::nullopt},
      {"3..0", std::nullopt},
      {"3.1.0-", std::nullopt},
      {"3.1.0-+5", std::nullopt},
      {"", std::nullopt},
      {"+3.1.0", std::nullopt},
      {"3.-1.0", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      {"3. 1.0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << '"' << c.text << '"';
}

TEST(UpdateVersion, ComparesBySemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Build numbers don't count, in either direction. Pre-release parts that are numbers compare as
  // numbers, so beta.10 beats beta.2, and they rank below text, so a beats 1. When one list of
  // parts is the start of the other, the longer one is newer.
  const Case cases[] = {
      {"3.0.1", "3.0.0", true},
      {"3.0.0", "3.0.0", false},
      {"3.0.0+9", "3.0.0", false},
      {"3.0.0", "3.0.0+9", false},
      {"3.1.0", "3.1.0-rc.1", true},
      {"3.1.0-rc.1", "3.1.0", false},
      {"3.1.0-beta.10", "3.1.0-beta.2", true},
      {"3.1.0-alpha.1", "3.1.0-alpha", true},
      {"3.1.0-alpha", "3.1.0-alpha.1", false},
      {"3.1.0-a", "3.1.0-1", true},
      {"3.1.0-1", "3.1.0-a", false},
      {"3.1.0-beta", "3.1.0-alpha", true},
      {"3.1.0-alpha", "3.1.0-alphabet", false},
      {"10.0.0", "9.9.9", true},
      {"2.9.9", "3.0.0", false},
      {"3.0.10", "3.0.9", true},
      {"3.1.0-rc.1", "3.1.0-rc.1", false},
  };
  for (const Case& c : cases) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(version_newer(*a, *b), c.newer) << c.a << " newer than " << c.b;
  }
}

TEST(UpdateManifestYaml, TypesPlainScalarsAndKeepsQuotedOnesAsText) {
  // The value of big is 2 to the 64th and negbig is one below the smallest signed 64-bit value, so
  // neither fits an integer and both become floating point. Quotes or the !!str tag keep a value
  // as text whatever it looks like.
  auto doc = yaml_to_json(
      "u: 42\n"
      "plus: +7\n"
      "neg: -5\n"
      "big: 18446744073709551616\n"
      "negbig: -9223372036854775809\n"
      "f: 12.5\n"
      "e: 1e3\n"
      "dot: .5\n"
      "inf: -.inf\n"
      "hex: 0x1F\n"
      "oct: 0o17\n"
      "t: true\n"
      "F: False\n"
      "n: ~\n"
      "empty:\n"
      "N: NULL\n"
      "v: 3.1.0\n"
      "yes: yes\n"
      "q: \"12\"\n"
      "sq: 'true'\n"
      "tagged: !!str 5\n"
      "list: [1, two, \"3\"]\n");
  ASSERT_TRUE(doc.ok()) << doc.error();
  const Json& d = *doc;
  // The kind is checked separately because JSON numbers compare by value: 42 stored as a float
  // would equal 42u as well.
  EXPECT_TRUE(d["u"].is_number_unsigned());
  EXPECT_EQ(d["u"], 42u);
  EXPECT_TRUE(d["plus"].is_number_unsigned());
  EXPECT_EQ(d["plus"], 7u);
  // is_number_integer is also true for unsigned values, so the second half is what shows that this
  // one is signed.
  EXPECT_TRUE(d["neg"].is_number_integer() && !d["neg"].is_number_unsigned());
  EXPECT_EQ(d["neg"], -5);
  EXPECT_TRUE(d["big"].is_number_float());
  EXPECT_TRUE(d["negbig"].is_number_float());
  EXPECT_EQ(d["f"], 12.5);
  EXPECT_EQ(d["e"], 1000.0);
  EXPECT_EQ(d["dot"], 0.5);
  EXPECT_TRUE(d["inf"].is_number_float() && d["inf"].get<double>() < 0 && std::isinf(d["inf"].get<double>()));
  EXPECT_EQ(d["hex"], 31u);
  EXPECT_EQ(d["oct"], 15u);
  EXPECT_EQ(d["t"], true);
  EXPECT_EQ(d["F"], false);
  EXPECT_TRUE(d["n"].is_null());
  EXPECT_TRUE(d["empty"].is_null());
  EXPECT_TRUE(d["N"].is_null());
  EXPECT_EQ(d["v"], "3.1.0");
  EXPECT_EQ(d["yes"], "yes");  // YAML 1.1's booleans are plain text here
  EXPECT_EQ(d["q"], "12");
  EXPECT_EQ(d["sq"], "true");
  EXPECT_EQ(d["tagged"], "5");
  EXPECT_EQ(json_compact(d["list"]), R"([1,"two","3"])");
}

TEST(UpdateManifestYaml, RefusesAliasesRepeatedKeysAndSecondDocuments) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // In the quoted key the YAML escape stands for a real line feed, and the message must show it as
  // a backslash and an n.
  const Case cases[] = {
      {"a: &x 1\nb: *x\n", "aliases are not allowed"},
      {"linux: &l {x64: 1}\nother: *l\n", "aliases are not allowed"},
      {"version: 3.1.0\nversion: 3.2.0\n", "the key \"version\" is repeated"},
      {"\"a\\nb\": 1\n\"a\\nb\": 2\n", "the key \"a\\nb\" is repeated"},
      {"a: 1\n---\nb: 2\n", "more than one document"},
      {"? [a]\n: 1\n", "a mapping key is not text"},
  };
  for (const Case& c : cases) {
    auto doc = yaml_to_json(c.text);
    ASSERT_FALSE(doc.ok()) << c.text;
    EXPECT_THAT(doc.error(), HasSubstr(c.reason)) << c.text;
  }
  // An anchor that nothing refers to is harmless.
  EXPECT_TRUE(yaml_to_json("a: &x 1\n").ok());
}

TEST(UpdateManifestParse, ReadsTheFieldsAndKeepsTheVersionTextAsWritten) {
  // The quotes keep the spaces: the parsed version ignores them, while version_text holds them.
  UpdateManifest m = parsed(manifest_text("\" 3.1.0 \"", kGoodEntry, "channel: developer\n"));
  EXPECT_EQ(m.version, (Version{3, 1, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(m.version_text, " 3.1.0 ");
  EXPECT_EQ(m.notes, "Faster start");
  EXPECT_EQ(m.channel, "developer");
  EXPECT_EQ(m.document["linux"]["x64"]["size"], 1234u);

  struct Defaults {
    std::string text;
    std::string notes;
    std::string channel;
  };
  // Notes or a channel that is not text counts as absent, so a channel of 7 gives production. Text
  // is kept exactly: Production keeps its capital and ' developer' its space.
  const Defaults defaults[] = {
      {"version: 3.1.0\n", "", "production"},
      {"version: 3.1.0\nnotes: [a]\nchannel: 7\n", "", "production"},
      {"version: 3.1.0\nchannel: Production\n", "", "Production"},
      {"version: 3.1.0\nchannel: ' developer'\nnotes: ''\n", "", " developer"},
      {"version: 3.1.0\nnotes: \"line one\\nline two\"\n", "line one\nline two", "production"},
  };
  for (const Defaults& d : defaults) {
    UpdateManifest dm = parsed(d.text);
    EXPECT_EQ(dm.notes, d.notes) << d.text;
    EXPECT_EQ(dm.channel, d.channel) << d.text;
  }

  // Notes are cut by Unicode scalar values, never inside one.
  std::string long_notes;
  for (int i = 0; i < 5000; ++i) long_notes += "\xC3\xA9";
  UpdateManifest cut = parsed("version: 3.1.0\nnotes: \"" + long_notes + "\"\n");
  // 5000 characters of two bytes each are 10000 bytes; the 8000 that remain are 4000 whole
  // characters.
  EXPECT_EQ(cut.notes, long_notes.substr(0, 8000));
}

TEST(UpdateManifestParse, NamesTheFaultOfABadOrVersionlessDocument) {
  // These can be read as YAML, so the fault lies with the version: 3.1 and 3 are numbers instead
  // of text, a list or a bare scalar has no keys, and Version is a different key from version.
  const char* no_version[] = {
      "version: 3.1\n", "version: ~\n", "version: 3\n",      "version: [3, 1, 0]\n", "notes: hello\n", "",
      "- 3.1.0\n",      "3.1.0\n",      "version: v3.1.0\n", "Version: 3.1.0\n",
  };
  for (const char* text : no_version) {
    auto m = parse_update_manifest(text);
    ASSERT_FALSE(m.ok()) << text;
    EXPECT_EQ(m.error(), "The update information has no valid version") << text;
  }

  // Here the document itself is refused, for its syntax or by the rules on aliases and repeated
  // keys, even where a valid version is present. The reason goes in brackets and stays on one
  // line.
  const char* unreadable[] = {"version: [3.1.0\n", "a: b: c\n", "\t- x\n", "a: &x 1\nb: *x\nversion: 3.1.0\n",
                              "version: 3.1.0\n\"x\\ny\": 1\n\"x\\ny\": 2\n"};
  for (const char* text : unreadable) {
    auto m = parse_update_manifest(text);
    ASSERT_FALSE(m.ok()) << text;
    EXPECT_THAT(m.error(), StartsWith("The update information can't be read (")) << text;
    EXPECT_THAT(m.error(), Not(HasSubstr("\n"))) << text;
    EXPECT_EQ(m.error().back(), ')') << text;
  }
  // The second colon is the fifth character, hence column 5. The text in brackets is yaml-cpp's
  // own, so a release that words it differently breaks this expectation.
  EXPECT_EQ(parse_update_manifest("a: b: c\n").error(),
            "The update information can't be read (yaml-cpp: error at line 1, column 5: illegal map value)");
}

TEST(UpdateAssetChoice, AcceptsOnlyWellFormedEntries) {
  EXPECT_EQ(select_update_asset(parsed(manifest_text("3.1.0", kGoodEntry)), InstallKind::Installer, "x64"),
            (UpdateAsset{"linux/Tessaron-3.1.0.AppImage", 1234, kDigest}));
  // The name may hold spaces, and the win prefix is accepted inside the linux section: the two
  // need not match.
  EXPECT_EQ(select_update_asset(parsed(manifest_text("3.1.0", entry("win/Tessaron Setup 3.1.0.exe", "1", kDigest))),
                                InstallKind::Portable, "x64")
                ->file,
            "win/Tessaron Setup 3.1.0.exe");

  const std::string d86 = kDigest.substr(0, 86);
  // 66 divides by three, so the text has the right 88 characters yet holds 66 bytes instead of 64.
  // Length alone does not make a digest.
  const std::string d88_unpadded = base64_encode(std::string(66, 'a'));  // 88 characters, no "=="
  // The first 85 characters carry 510 of the 512 bits, so the next one adds two and its other four
  // must be zero. The letter b is 27, binary 011011, and leaves 1011.
  const std::string d88_stray = kDigest.substr(0, 85) + "b==";           // bits left over
  struct Case {
    std::string entry;
    const char* why;
  };
  // These are placed under linux and x64, where a well-formed win name is accepted as shown above,
  // so that prefix is not what gets them refused.
  const Case refused[] = {
      {entry("win/../x.exe", "1", kDigest), "dot-dot"},
      {entry("win/a..exe", "1", kDigest), "dot-dot in the name"},
      {entry("win/.hidden", "1", kDigest), "leading dot"},
      {entry("win/", "1", kDigest), "empty name"},
      {entry("windows/x.exe", "1", kDigest), "platform"},
      {entry("win/sub/x.exe", "1", kDigest), "slash in the name"},
      {entry("win\\x.exe", "1", kDigest), "no slash"},
      {entry("win/" + std::string(129, 'a'), "1", kDigest), "129 bytes"},
      {entry("\"win/caf\xC3\xA9.exe\"", "1", kDigest), "non-ASCII"},
      {entry("win/a$b.exe", "1", kDigest), "symbol"},
      {entry("win/x.exe", "1", d86), "86 characters"},
      {entry("win/x.exe", "1", d88_unpadded), "no padding"},
      {entry("win/x.exe", "1", d88_stray), "stray bits"},
      {entry("win/x.exe", "0", kDigest), "size 0"},
      {entry("win/x.exe", "-5", kDigest), "size -5"},
      {entry("win/x.exe", "12.5", kDigest), "size 12.5"},
      {entry("win/x.exe", "\"12\"", kDigest), "size as text"},
      {"    file: win/x.exe\n    size: 1\n", "no digest"},
      {"    - 1\n", "entry not a mapping"},
  };
  for (const Case& c : refused)
    EXPECT_FALSE(select_update_asset(parsed(manifest_text("3.1.0", c.entry)), InstallKind::Installer, "x64")) << c.why;

  EXPECT_TRUE(select_update_asset(parsed("version: 3.1.0\nwin: 1\n"), InstallKind::Installer, "x64") == std::nullopt);
  EXPECT_FALSE(select_update_asset(parsed(manifest_text("3.1.0", kGoodEntry)), InstallKind::Installer, "arm64"));
  // Only this platform's section counts.
  EXPECT_FALSE(
      select_update_asset(parsed("version: 3.1.0\nwindows:\n  x64:\n" + kGoodEntry), InstallKind::Installer, "x64"));
  EXPECT_FALSE(select_update_asset(parsed("version: 3.1.0\nlinux: [x64]\n"), InstallKind::Installer, "x64"));
}

TEST(UpdateAssetChoice, ValidFileNames) {
  EXPECT_TRUE(is_valid_asset_file("linux", "Tessaron_3.1.0-x86_64.AppImage"));
  EXPECT_TRUE(is_valid_asset_file("macos", std::string(128, 'a')));
  EXPECT_TRUE(is_valid_asset_file("win", "a."));
  EXPECT_FALSE(is_valid_asset_file("Linux", "a"));
  // The length is given because a plain literal would end at the NUL and read as "a".
  EXPECT_FALSE(is_valid_asset_file("win", std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_asset_file("win", "tab\tname"));
}

TEST(UpdateDecision, FollowsChannelVersionAndKind) {
  const std::string newer = manifest_text("3.1.0", kGoodEntry);
  const UpdateAsset asset{"linux/Tessaron-3.1.0.AppImage", 1234, kDigest};
  struct Case {
    std::string text;
    const char* current;
    InstallKind kind;
    const char* channel;
    UpdateDecision want;
  };
  // A newer version alone is not enough. The manifest's channel must equal the running one
  // exactly, a missing channel reads as production, rc.1 is turned down on production but taken on
  // developer, and an invalid entry means no update. The version text goes into the decision as
  // written, so '3.1.0 ' keeps its space.
  const Case cases[] = {
      {newer, "3.0.0", InstallKind::Installer, "production", decision::Install{"3.1.0", asset}},
      {newer, "3.0.0", InstallKind::Portable, "production", decision::Download{"3.1.0", asset}},
      {newer, "3.1.0", InstallKind::Installer, "production", decision::None{}},
      {newer, "3.2.0", InstallKind::Installer, "production", decision::None{}},
      {newer, "not a version", InstallKind::Installer, "production", decision::None{}},
      {newer, "3.0.0", InstallKind::Installer, "developer", decision::None{}},
      {manifest_text("3.1.0", kGoodEntry, "channel: Production\n"), "3.0.0", InstallKind::Installer, "production",
       decision::None{}},
      {manifest_text("3.1.0", kGoodEntry, ""), "3.0.0", InstallKind::Installer, "production",
       decision::Install{"3.1.0", asset}},
      {manifest_text("3.1.0-rc.1", kGoodEntry), "3.0.0", InstallKind::Installer, "production", decision::None{}},
      {manifest_text("3.1.0-rc.1", kGoodEntry, "channel: developer\n"), "3.0.0", InstallKind::Installer, "developer",
       decision::Install{"3.1.0-rc.1", asset}},
      {manifest_text("'3.1.0 '", kGoodEntry), "3.0.0", InstallKind::Portable, "production",
       decision::Download{"3.1.0 ", asset}},
      {manifest_text("3.1.0", entry("linux/../x", "1", kDigest)), "3.0.0", InstallKind::Installer, "production",
       decision::None{}},
  };
  for (const Case& c : cases) {
    UpdateManifest m = parsed(c.text);
    EXPECT_EQ(decide_update(m, c.current, c.kind, "x64", c.channel), c.want) << c.text << " from " << c.current;
  }
}

TEST(UpdateChannel, OnlyDeveloperInAnyCaseSelectsTheDeveloperChannel) {
  // Case and surrounding blanks are ignored, but the whole word must match: dev and developers
  // fall back to production.
  for (const char* t : {"developer", " Developer\n", "DEVELOPER"}) EXPECT_EQ(update_channel_of(t), "developer") << t;
  for (const char* t : {"", "production", "dev", "developers", "beta"})
    EXPECT_EQ(update_channel_of(t), "production") << t;
  EXPECT_EQ(update_channel(), "production");
}

}  // namespace
}  // namespace tessaron
