#pragma once
// The game matcher: which detectable game, if any, a running process is.
// Built once from the detectable-applications list into an index keyed by
// lower-case executable file name; read-only afterwards, so the scan thread
// uses it without a lock. Besides file names it knows Minecraft (a Java
// process recognised by its command line), launchers and stores (never a
// game), and ambiguity (rules are scored, weak matches refused when little
// is known about a process).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/games/records.h"
#include "core/json.h"

namespace tessaron::games {

// One running process as the scan sees it.
struct ProcessCandidate {
  std::string path;  // as the process table gives it; '\' kept, case kept
  std::optional<std::string> command_line;
  std::uint32_t pid = 0;
  bool has_path = false;  // false: `path` is only the process name

  bool operator==(const ProcessCandidate&) const = default;
};

struct ExeRule {
  GameInfo game;
  std::string name;                      // '>' removed, lower case, '\' turned into '/'
  std::optional<std::string> arguments;  // as listed; never empty
  bool exact = false;                    // the listed name started with '>'
};

struct GameMatcher {
  std::optional<GameInfo> minecraft;
  std::unordered_map<std::string, std::vector<ExeRule>> by_file_name;
  std::uint64_t games = 0;  // usable list entries
};

// File names that are never a game, as process or as listed executable.
extern const std::vector<std::string_view> kLauncherNames;
// Command-line texts (case-sensitive) that make a Java process Minecraft.
extern const std::vector<std::string_view> kMinecraftMarkers;

// Never fails: only an array gives entries, unfit elements are skipped.
// Executables whose os is neither "win32" nor "linux" (when set) are not
// indexed: Windows games run here under Wine or Proton.
GameMatcher build_game_matcher(const Json& list);

// The game of one process, or none.
std::optional<GameInfo> match_process(const GameMatcher& matcher, const ProcessCandidate& candidate);

// The lookup keys of a file name: itself, then without the first "64",
// ".x64", "x64" and "_64", each only when new.
std::vector<std::string> exe_name_variants(std::string_view file);

// Full Unicode lower-casing (simple mappings); invalid UTF-8 becomes U+FFFD.
std::string lower_text(std::string_view text);

// True for "java", "javaw", "java.exe" and "javaw.exe".
bool is_java_file_name(std::string_view file);

}  // namespace tessaron::games
