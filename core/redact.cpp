/*
 * Cleans text in two passes and formats UTC timestamps. The first pass splits the text at white
 * space and judges each word by itself: e-mail, token, secret key=value or plain. The second
 * replaces the profile paths read from the environment, working on the first pass's output.
 * Timestamps are computed with plain integer arithmetic. Nothing is shared between calls.
 */
#include "core/redact.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "core/env.h"
#include "core/text.h"
#include "core/utf8.h"

namespace tessaron {
namespace {

bool is_email(std::string_view word) {
  const auto at = word.rfind('@');
  return at != std::string_view::npos && word.find('.', at + 1) != std::string_view::npos;
}

// The shape of a signed web token: three parts joined by exactly two dots, in the URL-safe base64
// alphabet, at least 50 bytes in all.
bool is_token(std::string_view word) {
  if (word.size() < 50) return false;
  int dots = 0;
  for (const char c : word) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '.') ++dots;
    else if (!alnum && c != '_' && c != '-') return false;
  }
  return dots == 2;
}

// The length of the kept "key" part when the word is a secret key=value.
std::optional<std::size_t> secret_key_length(std::string_view word) {
  const auto eq = word.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string lower = ascii_lower(word);
  static constexpr std::string_view kKeywords[] = {"token",  "password", "secret", "authorization",
                                                   "cookie", "ticket",   "apikey", "api_key"};
  // Keywords are searched in the whole word, not only before the '='. The first '=' ends the kept
  // part: "access_token=a=b" returns 12 and becomes "access_token=[redacted]".
  for (const auto k : kKeywords) {
    if (lower.find(k) != std::string::npos) return eq;
  }
  return std::nullopt;
}

void append_word(std::string& out, std::string_view word) {
  if (word.empty()) return;
  if (is_email(word)) {
    out += "[email]";
  } else if (is_token(word)) {
    out += "[redacted-token]";
  } else if (auto key = secret_key_length(word)) {
    out.append(word.substr(0, *key));
    out += "=[redacted]";
  } else {
    out.append(word);
  }
}

std::string redact_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t word_start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = utf8::decode_next(text, pos);
    if (!utf8::is_white_space(cp)) continue;
    // The word ends before the white space at `at`; the white space itself is copied byte for
    // byte, so the layout of the text survives.
    append_word(out, text.substr(word_start, at - word_start));
    out.append(text.substr(at, pos - at));
    word_start = pos;
  }
  append_word(out, text.substr(word_start));
  return out;
}

// A profile path worth replacing, as text.
std::optional<std::string> profile_path(const char* name) {
  auto v = env_raw(name);
  if (!v) return std::nullopt;
  // Log lines are sanitized before they are redacted, so a path with invalid bytes has to be
  // sanitized too or it would never match them.
  std::string text = utf8::sanitize(*v);
  // A HOME of "/" would otherwise turn each slash in the text into "~".
  if (text.size() < 2) return std::nullopt;
  return text;
}

// One left-to-right pass replacing both profile paths by "~"; at each spot
// the longer path is tried first, so a USERPROFILE inside HOME (or the other
// way round) is never cut in two.
std::string replace_profiles(std::string text) {
  auto a = profile_path("HOME");
  auto b = profile_path("USERPROFILE");
  if (!a && !b) return text;
  std::string_view paths[2];
  std::size_t n = 0;
  // The views point into `a` and `b`, which must outlive the loop below. Equal paths are entered
  // once.
  if (a) paths[n++] = *a;
  if (b && (!a || *b != *a)) paths[n++] = *b;
  // With /home/u and /home/u/win, the text "/home/u/win/x" becomes "~/x", not "~/win/x".
  if (n == 2 && paths[1].size() > paths[0].size()) std::swap(paths[0], paths[1]);

  std::string out;
  out.reserve(text.size());
  const std::string_view in = text;
  std::size_t pos = 0;
  while (pos < in.size()) {
    bool hit = false;
    for (std::size_t i = 0; i < n && !hit; ++i) {
      if (in.substr(pos, paths[i].size()) == paths[i]) {
        out += '~';
        pos += paths[i].size();
        hit = true;
      }
    }
    if (!hit) out += in[pos++];
  }
  return out;
}

// Days since 1970-01-01 to a proleptic Gregorian date (after H. Hinnant's
// civil_from_days), so no gmtime and no locale or thread-safety concerns.
struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Counts in 400-year eras of 146097 days and in years that start on 1 March, so a leap day comes
// last. Day 0 becomes 719468: era 4, day 135080 of the era, year 369, day 306 of that year, `mp`
// 10, which gives 1 January. January and February belong to the next calendar year, hence 369 +
// 1600 + 1 = 1970.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  return {y, m, d};
}

}  // namespace

std::string redact(std::string_view text) { return replace_profiles(redact_words(text)); }

std::string format_utc_timestamp(std::chrono::system_clock::time_point when) {
  const std::int64_t secs =
      std::max<std::int64_t>(0, std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count());
  const std::int64_t days = secs / 86400;
  const std::int64_t rest = secs % 86400;
  const Civil c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, rest / 3600, rest / 60 % 60,
                     rest % 60);
}

}  // namespace tessaron
