#pragma once
// The user's settings (settings.json in the config folder) and the two data
// folders. Loaded once at start, changed only by the event handler, saved
// whole.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs.h"

namespace tessaron {

struct Settings {
  std::string origin;
  bool start_minimized = false;
  double zoom = 1.0;
  bool native_title_bar = false;
  bool noise_suppression = true;
  bool minimize_to_tray = true;
  bool check_updates = true;
  std::optional<std::array<float, 4>> window;  // x, y, width, height
  bool maximized = false;
  std::uint32_t share_height = 720;
  std::uint32_t share_fps = 30;
  bool share_audio = false;
  bool share_chosen = false;
  std::optional<std::string> last_guild;
  std::optional<std::string> last_channel;

  bool operator==(const Settings&) const = default;
};

// The default record, with the built-in origin.
Settings default_settings();

// Reads settings.json from the config folder; any problem gives the default
// record. The origin is always the built-in one. Never logs.
Settings load_settings();

// Writes the whole record through settings.tmp and a rename. Failures are
// silent; the caller keeps its record and tries again at the next save.
void save_settings(const Settings& settings);

// The reader and writer behind the two calls, for tests and fuzzing.
Result<Settings> parse_settings(std::string_view text);
Result<std::string> settings_text(const Settings& settings);

// The two data folders, computed afresh from the environment on each call;
// nothing is created. TESSARON_CONFIG_DIR / TESSARON_CACHE_DIR win when set
// and not empty, taken as they stand. Otherwise the base is $XDG_CONFIG_HOME
// / $XDG_CACHE_HOME when set and absolute, else home_dir() joined with
// ".config" / ".cache"; then "Tessaron" and "native" / "native-cache".
// With nothing set: "./.config/Tessaron/native".
fs::path config_dir();
fs::path cache_dir();

// HOME when set and not empty, else USERPROFILE likewise, else ".".
fs::path home_dir();

// The origin without trailing "/" followed by "/api/v9".
std::string default_api_base(std::string_view origin);

}  // namespace tessaron
