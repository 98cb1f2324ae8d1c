#include "core/redact.h"

#include <stdlib.h>

#include <optional>

#include <gtest/gtest.h>

namespace tessaron {
namespace {

// HOME and USERPROFILE for one test, put back afterwards.
class ProfileEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    save("HOME", home_);
    save("USERPROFILE", profile_);
    set("HOME", std::nullopt);
    set("USERPROFILE", std::nullopt);
  }
  void TearDown() override {
    set("HOME", home_);
    set("USERPROFILE", profile_);
  }
  static void set(const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  }

 private:
  static void save(const char* name, std::optional<std::string>& out) {
    if (const char* v = std::getenv(name)) out = v;
  }
  std::optional<std::string> home_, profile_;
};

using Redact = ProfileEnv;

struct Case {
  std::string in, out;
};

TEST_F(Redact, WordRules) {
  const std::string letters49 = "abcdefghij.klmnopqrstuvwxyzABCDEFGHIJ.KLMNOPQRSTU";  // 49 bytes, two dots
  ASSERT_EQ(letters49.size(), 49u);
  // 60-byte words: runs of letters with the separators between them.
  const auto word60 = [](std::string_view seps) {
    const std::size_t run = (60 - seps.size()) / (seps.size() + 1);
    std::string w;
    for (const char c : seps) w += std::string(run, 'a') + c;
    return w + std::string(60 - w.size(), 'a');
  };
  const std::string two_dots = word60(".."), one_dot = word60("."), three_dots = word60("..."), plus = word60("..+");
  for (const auto* w : {&two_dots, &one_dot, &three_dots, &plus}) ASSERT_EQ(w->size(), 60u) << *w;
  const Case cases[] = {
      {"", ""},
      {"mail jane.doe@example.com now", "mail [email] now"},
      {"to <jane@example.com>, please", "to [email] please"},
      {"user@localhost stays", "user@localhost stays"},
      {"a.b@c@example.org", "[email]"},
      {"x.y@host", "x.y@host"},  // the dot stands before the last "@"
      {letters49, letters49},
      {letters49 + "V", "[redacted-token]"},
      {two_dots, "[redacted-token]"},
      {"id eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fw-pMeJf_36", "id [redacted-token]"},
      {one_dot, one_dot},
      {three_dots, three_dots},
      {plus, plus},
      {"login PassWord=hunter2 ok", "login PassWord=[redacted] ok"},
      {"tokens=12345", "tokens=[redacted]"},
      {"user=bob&token=abc", "user=[redacted]"},
      {"a=b=c", "a=b=c"},
      {"x-api_key=1", "x-api_key=[redacted]"},
      {"MyCookie=v;Secret=w", "MyCookie=[redacted]"},
      {"=ticket", "=[redacted]"},
      {"Authorization: Bearer abc", "Authorization: Bearer abc"},
      {"cookie value", "cookie value"},
      {"pass@word=x.y", "[email]"},  // the mail rule comes first
      {"a  b\tc\nd\r\ne", "a  b\tc\nd\r\ne"},
      {"x=1\xC2\xA0password=2\xE3\x80\x80q", "x=1\xC2\xA0password=[redacted]\xE3\x80\x80q"},
      {" \t lead and trail \n", " \t lead and trail \n"},
      {"secret=\xFF\xFE rest", "secret=[redacted] rest"},
      {"bad \xFF bytes kept", "bad \xFF bytes kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

TEST_F(Redact, ProfilePathsBecomeTilde) {
  struct ProfileCase {
    std::optional<std::string> home, profile;
    std::string in, out;
  };
  const ProfileCase cases[] = {
      {"/home/jane", std::nullopt, "open /home/jane/notes.txt", "open ~/notes.txt"},
      {"/home/jane", std::nullopt, "/HOME/JANE/x /home/jane/a:/home/jane", "/HOME/JANE/x ~/a:~"},
      {std::nullopt, "C:\\Users\\Jane", "at C:\\Users\\Jane\\file.txt", "at ~\\file.txt"},
      {std::nullopt, "C:\\Users\\Jane", "c:\\users\\jane\\file.txt", "c:\\users\\jane\\file.txt"},
      {"/", std::nullopt, "/etc/passwd", "/etc/passwd"},  // one byte replaces nothing
      {"", "", "a b", "a b"},
      // The longer path goes first wherever they overlap.
      {"/home/jane", "/home/jane/win", "/home/jane/win/f /home/jane/g", "~/f ~/g"},
      {"/home/jane/linux", "/home/jane", "/home/jane/linux/f /home/jane/g", "~/f ~/g"},
      // Matched after the word rules: a path in a secret's value is gone already.
      {"/home/jane", std::nullopt, "token=/home/jane/x /home/jane", "token=[redacted] ~"},
      {"/h\xFF", std::nullopt, "/h\xEF\xBF\xBD/x", "~/x"},  // invalid bytes read as U+FFFD
  };
  for (const auto& c : cases) {
    set("HOME", c.home);
    set("USERPROFILE", c.profile);
    EXPECT_EQ(redact(c.in), c.out) << c.in;
  }
}

TEST(Timestamp, WholeSecondsInUtc) {
  using namespace std::chrono;
  using sys = system_clock::time_point;
  const auto at = [](sys::duration d) { return sys(d); };
  const std::pair<sys, const char*> cases[] = {
      {at(milliseconds(0)), "1970-01-01T00:00:00Z"},
      {at(milliseconds(500)), "1970-01-01T00:00:00Z"},
      {at(-milliseconds(1)), "1970-01-01T00:00:00Z"},
      {at(-hours(24 * 365 * 30)), "1970-01-01T00:00:00Z"},
      {at(seconds(1709251199) + milliseconds(900)), "2024-02-29T23:59:59Z"},
      {at(seconds(1709251200)), "2024-03-01T00:00:00Z"},
      {at(seconds(951782400)), "2000-02-29T00:00:00Z"},
      {at(seconds(4107542400)), "2100-03-01T00:00:00Z"},  // 2100 is no leap year
      {at(seconds(1735689599)), "2024-12-31T23:59:59Z"},
      {sys::max(), "2262-04-11T23:47:16Z"},
  };
  for (const auto& [when, text] : cases) EXPECT_EQ(format_utc_timestamp(when), text);
}

}  // namespace
}  // namespace tessaron
