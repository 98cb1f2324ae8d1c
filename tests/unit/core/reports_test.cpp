#include "core/reports.h"

#include <gtest/gtest.h>

#include "core/utf8.h"
#include "tests/support/test_env.h"

namespace tessaron {
namespace {

const std::chrono::system_clock::time_point kWhen{std::chrono::seconds(1772366400)};  // 2026-03-01T12:00:00Z

TEST(ReportJson, GoldenTextWithSortedKeysAndRedaction) {
  test::EnvGuard env;
  env.set("HOME", "/home/bob");
  env.set("USERPROFILE", std::nullopt);
  const Json j = build_report_json("error", "Couldn't read /home/bob/x.txt for bob@example.com",
                                   "Logged by tessaron_native (core/x.cpp:7)\nsession_token=abc \"q\"", "3.0.0",
                                   kWhen + std::chrono::milliseconds(900));
  EXPECT_EQ(json_compact(j),
            R"j({"app_version":"Tessaron Desktop 3.0.0 (native)",)j"
            R"j("details":"Logged by tessaron_native (core/x.cpp:7)\nsession_token=[redacted] \"q\"",)j"
            R"j("device":"linux x86_64","level":"error","message":"Couldn't read ~/x.txt for [email]",)j"
            R"j("occurred_at":"2026-03-01T12:00:00Z","os":"Linux x86_64","platform":"desktop"})j");
}

TEST(ReportJson, CutsComeAfterRedactionAndCountCharacters) {
  // Cut first, the address would lose its domain and escape redaction.
  const std::string long_address = std::string(3000, 'a') + "@example.com";
  const Json redacted_first = build_report_json("warning", long_address + " tail", "", "3.0.0", kWhen);
  EXPECT_EQ(redacted_first["message"], "[email] tail");

  std::string accents;
  for (int i = 0; i < 70000; ++i) accents += "\xC3\xA9";  // é, two bytes each
  const Json cut = build_report_json("crash", std::string(5000, 'm'), accents, "3.0.0", kWhen);
  EXPECT_EQ(cut["message"].get<std::string>(), std::string(2000, 'm'));
  const auto details = cut["details"].get<std::string>();
  EXPECT_EQ(utf8::length(details), 61440u);
  EXPECT_EQ(details.size(), 2u * 61440u);

  const Json exact = build_report_json("crash", std::string(2000, 'm'), std::string(61440, 'd'), "3.0.0", kWhen);
  EXPECT_EQ(exact["message"].get<std::string>().size(), 2000u);
  EXPECT_EQ(exact["details"].get<std::string>().size(), 61440u);
}

TEST(ReportJson, InvalidTextBecomesValidJson) {
  const Json j = build_report_json("err\xFF", "bad \xC3 byte", "\xED\xA0\x80 surrogate", "3.0.0", kWhen);
  const std::string text = json_compact(j);
  EXPECT_TRUE(utf8::is_valid(text));
  auto back = json_parse_strict(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ((*back)["message"], "bad \xEF\xBF\xBD byte");
}

TEST(ReportFiles, NamesAreFixedWidthAndNeverCut) {
  struct Case {
    std::int64_t ms;
    long pid;
    std::uint64_t seq;
    const char* name;
  };
  const Case cases[] = {
      {1772366400123, 4242, 0, "001772366400123-4242-0000.json"},
      {1772366400123, 7, 10000, "001772366400123-7-10000.json"},
      {1234567890123456, 1, 42, "1234567890123456-1-0042.json"},
      {0, 1, 9999, "000000000000000-1-9999.json"},
      {-5, 1, 1, "000000000000000-1-0001.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(report_file_name(c.ms, c.pid, c.seq), c.name);
}

TEST(ReportFiles, EndpointHasOneSlashBeforeApiAndNothingIsCreated) {
  test::TempDir dir;
  for (const char* origin :
       {"https://app.tessaron.chat", "https://app.tessaron.chat/", "https://app.tessaron.chat///"}) {
    auto r = new_error_reporter(dir.path() / "cache", origin, "3.0.0");
    EXPECT_EQ(r->endpoint, "https://app.tessaron.chat/api/v9/app-errors");
    EXPECT_EQ(r->dir, dir.path() / "cache" / "error-reports");
    EXPECT_EQ(r->app_version, "3.0.0");
    EXPECT_FALSE(r->sending.load());
  }
  EXPECT_FALSE(fs::exists(dir.path() / "cache"));
}

}  // namespace
}  // namespace tessaron
