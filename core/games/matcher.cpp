#include "core/games/matcher.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <set>

#include "core/text.h"
#include "core/utf8.h"

namespace tessaron::games {

const std::vector<std::string_view> kLauncherNames = {
    "oneclient",
    "oneclient.exe",
    "modrinth app",
    "modrinth app.exe",
    "modrinthapp",
    "theseus",
    "theseus.exe",
    "prismlauncher",
    "prismlauncher.exe",
    "multimc",
    "multimc.exe",
    "polymc",
    "polymc.exe",
    "atlauncher",
    "atlauncher.exe",
    "curseforge",
    "curseforge.exe",
    "overwolf",
    "overwolf.exe",
    "gdlauncher",
    "gdlauncher.exe",
    "lunar client",
    "lunar client.exe",
    "lunarclient.exe",
    "feather launcher",
    "feather launcher.exe",
    "badlion client",
    "badlion client.exe",
    "tlauncher",
    "tlauncher.exe",
    "sklauncher",
    "sklauncher.exe",
    "steam",
    "steam.exe",
    "steamwebhelper",
    "steamwebhelper.exe",
    "epicgameslauncher",
    "epicgameslauncher.exe",
    "battle.net",
    "battle.net.exe",
    "eadesktop",
    "eadesktop.exe",
    "origin",
    "origin.exe",
    "ubisoftconnect",
    "ubisoftconnect.exe",
    "upc.exe",
    "galaxyclient",
    "galaxyclient.exe",
    "riotclientservices",
    "riotclientservices.exe",
    "riotclientux.exe",
    "heroic",
    "lutris",
    "bottles",
    "playnite.desktopapp.exe",
    "itch",
    "itch.exe",
    "amazon games ui.exe",
};

const std::vector<std::string_view> kMinecraftMarkers = {
    "net.minecraft.client.main.Main",
    "-Dminecraft.launcher.brand=",
    "net.fabricmc.loader.impl.launch.knot.KnotClient",
    "net.fabricmc.loader.launch.knot.KnotClient",
    "org.quiltmc.loader.impl.launch.knot.KnotClient",
    "cpw.mods.bootstraplauncher.BootstrapLauncher",
    "cpw.mods.modlauncher.Launcher",
    "net.minecraftforge.bootstrap.ForgeBootstrap",
    "net.neoforged.fancymodloader",
    "net.minecraft.launchwrapper.Launch",
};

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool is_launcher(std::string_view file) {
  return std::find(kLauncherNames.begin(), kLauncherNames.end(), file) != kLauncherNames.end();
}

// Wine processes and listed names may use '\'; with one separator, a single search for '/' splits
// both.
std::string slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string_view after_last_slash(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Made once and kept for the life of the program. It is null when the system lacks C.UTF-8, and
// lower_text then leaves non-ASCII letters as they are.
locale_t utf8_locale() {
  // C.UTF-8 carries Unicode's case mappings whatever the user's locale is.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

bool game_has_minecraft_arguments(const RawGame& game) {
  return std::any_of(game.executables.begin(), game.executables.end(), [](const RawExe& exe) {
    return exe.arguments && contains(*exe.arguments, "net.minecraft.client.main.Main");
  });
}

}  // namespace

std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t locale = utf8_locale();
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      out += ascii_lower(static_cast<char>(c));
      ++pos;
      continue;
    }
    char32_t cp = utf8::decode_next(text, pos);
    if (locale != static_cast<locale_t>(nullptr))
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
    utf8::append(out, cp);
  }
  return out;
}

bool is_java_file_name(std::string_view file) {
  return file == "java" || file == "javaw" || file == "java.exe" || file == "javaw.exe";
}

// Each variant is cut from the original name, so removals don't add up: "gamex64.exe" gives
// itself, "gamex.exe" (without "64") and "game.exe" (without "x64"). The unchanged name stays
// first, which matters when scores tie in match_process.
std::vector<std::string> exe_name_variants(std::string_view file) {
  std::vector<std::string> keys{std::string(file)};
  for (std::string_view pattern : {"64", ".x64", "x64", "_64"}) {
    const auto at = file.find(pattern);
    if (at == std::string_view::npos) continue;
    std::string variant = std::string(file.substr(0, at)) + std::string(file.substr(at + pattern.size()));
    if (std::find(keys.begin(), keys.end(), variant) == keys.end()) keys.push_back(std::move(variant));
  }
  return keys;
}

GameMatcher build_game_matcher(const Json& list) {
  GameMatcher matcher;
  if (!list.is_array()) return matcher;
  std::optional<GameInfo> by_arguments, by_name;
  for (const Json& element : list) {
    Result<RawGame> raw = raw_game_from_json(element);
    if (!raw) continue;
    std::optional<GameInfo> info = game_info_from_raw(*raw);
    if (!info) continue;
    // Counted before the executables are looked at, so an entry whose executables are all skipped
    // still counts.
    ++matcher.games;
    if (!by_arguments && game_has_minecraft_arguments(*raw)) by_arguments = info;
    if (!by_name && ascii_iequal(utf8::trim_white_space(info->name), "minecraft")) by_name = info;
    for (const RawExe& exe : raw->executables) {
      if (!exe.name || exe.is_launcher) continue;
      if (exe.os && *exe.os != "win32" && *exe.os != "linux") continue;
      std::string_view listed = *exe.name;
      const bool exact = listed.starts_with('>');
      if (exact) listed.remove_prefix(1);
      std::string name = slashes(lower_text(listed));
      // Rules are filed under the last component only, while the rule keeps the whole name:
      // "Bin\Game.exe" is filed under "game.exe" with the name "bin/game.exe".
      std::string key(after_last_slash(name));
      if (is_launcher(key)) continue;
      std::optional<std::string> arguments = exe.arguments;
      // Every command line contains the empty text, so an empty value would earn the score for
      // matching arguments without proving anything.
      if (arguments && arguments->empty()) arguments.reset();
      matcher.by_file_name[key].push_back(ExeRule{*info, std::move(name), std::move(arguments), exact});
    }
  }
  // An entry that lists the Minecraft main class is stronger evidence than a title, so it wins
  // even when the title match came earlier in the list.
  matcher.minecraft = by_arguments ? by_arguments : by_name;
  return matcher;
}

std::optional<GameInfo> match_process(const GameMatcher& matcher, const ProcessCandidate& candidate) {
  const std::string path = slashes(lower_text(candidate.path));
  if (path.empty()) return std::nullopt;
  const std::string file(after_last_slash(path));
  if (is_launcher(file)) return std::nullopt;

  const bool java = is_java_file_name(file);
  if (java) {
    if (candidate.command_line && matcher.minecraft) {
      const std::string& line = *candidate.command_line;
      const bool marked = std::any_of(kMinecraftMarkers.begin(), kMinecraftMarkers.end(),
                                      [&](std::string_view marker) { return contains(line, marker); });
      if (marked ||
          (contains(line, "--assetIndex") && (contains(line, "--accessToken") || contains(line, "--gameDir"))))
        return matcher.minecraft;
    }
    if (!candidate.has_path) return std::nullopt;
  }

  std::vector<std::string> keys = exe_name_variants(file);
  for (std::size_t start = 0; start <= path.size();) {
    const auto end = std::min(path.find('/', start), path.size());
    std::string_view piece(path.data() + start, end - start);
    if (utf8::length(piece) >= 4 && piece.ends_with(".app") && std::find(keys.begin(), keys.end(), piece) == keys.end())
      keys.emplace_back(piece);
    start = end + 1;
  }

  struct Pair {
    const std::string* key;
    const ExeRule* rule;
  };
  std::vector<Pair> pairs;
  for (const std::string& key : keys) {
    auto it = matcher.by_file_name.find(key);
    if (it == matcher.by_file_name.end()) continue;
    for (const ExeRule& rule : it->second) pairs.push_back(Pair{&key, &rule});
  }
  if (pairs.empty()) return std::nullopt;
  std::set<std::string_view> ids;
  for (const Pair& pair : pairs) ids.insert(pair.rule->game.id);
  const std::size_t spread = ids.size();

  auto ends_with_component = [&](const std::string& name) {
    return path.size() > name.size() && path.ends_with(name) && path[path.size() - name.size() - 1] == '/';
  };
  auto accepted = [&](const Pair& pair) {
    const ExeRule& rule = *pair.rule;
    if (rule.arguments && !(candidate.command_line && contains(*candidate.command_line, *rule.arguments))) return false;
    if (!rule.arguments && !candidate.has_path && spread >= 2) return false;
    const bool qualified = rule.name.find('/') != std::string::npos;
    if (rule.exact) return rule.name == file;
    if (*pair.key == file) {
      if (!qualified) return !java;
      if (candidate.has_path) return path == rule.name || ends_with_component(rule.name);
      return spread == 1;
    }
    return rule.name == *pair.key || contains(path, "/" + rule.name + "/") || ends_with_component(rule.name);
  };

  const ExeRule* best = nullptr;
  std::uint64_t best_score = 0;
  for (const Pair& pair : pairs) {
    if (!accepted(pair)) continue;
    const ExeRule& rule = *pair.rule;
    std::uint64_t score = rule.arguments ? 10000 : 0;
    if (candidate.has_path && rule.name.find('/') != std::string::npos) score += rule.name.size();
    if (best == nullptr || score > best_score) {
      best = &rule;
      best_score = score;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->game;
}

}  // namespace tessaron::games
