#include "core/settings.h"

#include <algorithm>

#include <charconv>
#include <cmath>
#include <limits>

#include "core/json.h"
#include "core/origin.h"

namespace tessaron {
namespace {

// The keys in the fixed order of the record, the file and the array form.
constexpr std::string_view kKeys[] = {
    "origin",           "start_minimized", "zoom",         "native_title_bar", "noise_suppression",
    "minimize_to_tray", "check_updates",   "window",       "maximized",        "share_height",
    "share_fps",        "share_audio",     "share_chosen", "last_guild",       "last_channel",
};
// Follows the list by itself; the case numbers in read_field and the word "fifteen" in the message
// of parse_settings don't.
constexpr std::size_t kFieldCount = std::size(kKeys);

Status wrong(std::string_view key, std::string_view want) {
  return fail("\"" + std::string(key) + "\" must be " + std::string(want));
}

// Like the other readers here, writes `out` only on success, so a refused value leaves the earlier
// one in place.
Status read_bool(const Json& v, std::string_view key, bool& out) {
  if (!v.is_boolean()) return wrong(key, "true or false");
  out = v.get<bool>();
  return {};
}

// Only integer literals count: nlohmann reads 30.0 and 1e2 as floats, which
// is exactly what must be refused here.
Status read_u32(const Json& v, std::string_view key, std::uint32_t& out) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // Tested before the cast, which would wrap: 4294967295 passes, while 4294967296 would turn
    // into 0.
    if (n > kMax) return wrong(key, "an integer from 0 to 4294967295");
    out = static_cast<std::uint32_t>(n);
    return {};
  }
  if (v.is_number_integer()) {  // signed: negative, or "-0"
    const auto n = v.get<std::int64_t>();
    if (n < 0 || n > static_cast<std::int64_t>(kMax)) return wrong(key, "an integer from 0 to 4294967295");
    out = static_cast<std::uint32_t>(n);
    return {};
  }
  return wrong(key, "an integer from 0 to 4294967295");
}

// null clears the value; a key that is missing from an object never gets here and keeps its
// default.
Status read_optional_text(const Json& v, std::string_view key, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return wrong(key, "a string or null");
  out = v.get<std::string>();
  return {};
}

// A number is taken as a 32-bit float by rounding; one that rounds to
// infinity fails, since writing it back would give a file we refuse.
Status read_window(const Json& v, std::optional<std::array<float, 4>>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array() || v.size() != 4) return wrong("window", "null or an array of four numbers");
  // Filled on the side and assigned only after all four numbers passed, so a bad third one can't
  // leave a half-changed window.
  std::array<float, 4> w{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!v[i].is_number()) return wrong("window", "null or an array of four numbers");
    const float f = static_cast<float>(v[i].get<double>());
    if (!std::isfinite(f)) return wrong("window", "an array of numbers that fit a 32-bit float");
    w[i] = f;
  }
  out = w;
  return {};
}

Status read_field(std::size_t index, const Json& v, Settings& s) {
  const std::string_view key = kKeys[index];
  switch (index) {
    case 0:
      if (!v.is_string()) return wrong(key, "a string");
      s.origin = v.get<std::string>();
      return {};
    case 1: return read_bool(v, key, s.start_minimized);
    case 2:
      if (!v.is_number()) return wrong(key, "a number");
      // A number beyond a double's range costs the zoom, not every setting.
      s.zoom = std::isfinite(v.get<double>()) ? v.get<double>() : Settings{}.zoom;
      return {};
    case 3: return read_bool(v, key, s.native_title_bar);
    case 4: return read_bool(v, key, s.noise_suppression);
    case 5: return read_bool(v, key, s.minimize_to_tray);
    case 6: return read_bool(v, key, s.check_updates);
    case 7: return read_window(v, s.window);
    case 8: return read_bool(v, key, s.maximized);
    case 9: return read_u32(v, key, s.share_height);
    case 10: return read_u32(v, key, s.share_fps);
    case 11: return read_bool(v, key, s.share_audio);
    case 12: return read_bool(v, key, s.share_chosen);
    case 13: return read_optional_text(v, key, s.last_guild);
    case 14: return read_optional_text(v, key, s.last_channel);
  }
  return fail("unknown field");
}

// Shortest text that reads back to the same value, always marked as a float.
template <typename F>
std::string float_text(F value) {
  // The value must be finite, because to_chars would write "inf" or "nan", which JSON doesn't
  // have; settings_text checks this beforehand. The shortest form of a double takes at most 24
  // characters, so the buffer has ample room.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, ec == std::errc() ? end : buf);
  // 1.5 and 1e+30 already show that they are floats; 100 doesn't and becomes 100.0.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

std::string optional_text(const std::optional<std::string>& t) { return t ? json_quote(*t) : "null"; }

}  // namespace

Settings default_settings() {
  Settings s;
  s.origin = std::string(builtin_origin());
  return s;
}

Result<Settings> parse_settings(std::string_view text) {
  // The strict reader already refuses a byte-order mark, trailing bytes,
  // invalid UTF-8 and any repeated key.
  auto parsed = json_parse_strict(text, HugeNumbers::AsInfinity);
  if (!parsed) return fail(parsed.error());
  const Json& root = *parsed;
  Settings s = default_settings();
  if (root.is_object()) {
    for (auto it = root.begin(); it != root.end(); ++it) {
      for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (it.key() != kKeys[i]) continue;
        if (Status st = read_field(i, it.value(), s); !st) return fail(st.error());
        break;
      }
    }
    return s;
  }
  if (root.is_array()) {
    if (root.size() > kFieldCount) return fail("the array holds more than fifteen values");
    for (std::size_t i = 0; i < root.size(); ++i) {
      if (Status st = read_field(i, root[i], s); !st) return fail(st.error());
    }
    return s;
  }
  return fail("the settings must be an object or an array");
}

Result<std::string> settings_text(const Settings& s) {
  // The reader refuses null where a number belongs, so a value that is not
  // finite is saved as "no value" rather than as a file that loses every key.
  std::string window = "null";
  const bool window_finite =
      s.window && std::all_of(s.window->begin(), s.window->end(), [](float f) { return std::isfinite(f); });
  if (window_finite) {
    const auto& w = *s.window;
    window = "[\n    " + float_text(w[0]) + ",\n    " + float_text(w[1]) + ",\n    " + float_text(w[2]) + ",\n    " +
             float_text(w[3]) + "\n  ]";
  }
  const std::string values[kFieldCount] = {
      json_quote(s.origin),
      bool_text(s.start_minimized),
      std::isfinite(s.zoom) ? float_text(s.zoom) : float_text(default_settings().zoom),
      bool_text(s.native_title_bar),
      bool_text(s.noise_suppression),
      bool_text(s.minimize_to_tray),
      bool_text(s.check_updates),
      window,
      bool_text(s.maximized),
      std::to_string(s.share_height),
      std::to_string(s.share_fps),
      bool_text(s.share_audio),
      bool_text(s.share_chosen),
      optional_text(s.last_guild),
      optional_text(s.last_channel),
  };
  std::string out = "{\n";
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    out += "  \"";
    out += kKeys[i];
    out += "\": ";
    out += values[i];
    out += i + 1 < kFieldCount ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

Settings load_settings() {
  auto text = read_file(config_dir() / "settings.json");
  // A file that can't be read and one that doesn't parse end alike, with the full defaults;
  // nothing is salvaged from a partly good file.
  if (!text) return default_settings();
  auto parsed = parse_settings(*text);
  if (!parsed) return default_settings();
  Settings s = std::move(*parsed);
  // The file's origin never takes effect, yet it is still parsed: one that isn't a string sends
  // the whole load back to the defaults.
  s.origin = std::string(builtin_origin());
  return s;
}

void save_settings(const Settings& settings) {
  const fs::path dir = config_dir();
  (void)create_private_dirs(dir);
  // The text is complete before the settings file is touched, so a failure here leaves the old
  // file as it was.
  const auto text = settings_text(settings);
  if (!text) return;
  (void)write_file_atomic(dir / "settings.json", dir / "settings.tmp", *text);
}

std::string default_api_base(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  // The slashes at the end are gone by now, so an origin written with one, two or none gives the
  // same base.
  return std::string(origin) + "/api/v9";
}

}  // namespace tessaron
