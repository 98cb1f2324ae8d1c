#pragma once
// The elements of the detectable-applications list as the service sends
// them (RawGame, RawExe), and the identity of a usable one (GameInfo). The
// list is outside input: an element that does not fit is dropped by the
// caller, never reported.
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tessaron::games {

struct RawExe {
  std::optional<std::string> name;  // a file name or a path, maybe ">"-prefixed
  std::optional<std::string> os;    // "win32", "linux", "darwin", ...
  bool is_launcher = false;
  std::optional<std::string> arguments;

  bool operator==(const RawExe&) const = default;
};

struct RawGame {
  std::optional<Json> id;  // any JSON value; null reads as absent
  std::optional<std::string> name;
  std::vector<RawExe> executables;
  std::optional<std::string> icon_hash;
  std::optional<std::string> icon;

  bool operator==(const RawGame&) const = default;
};

struct GameInfo {
  std::string id;
  std::string name;
  std::optional<std::string> icon;

  bool operator==(const GameInfo&) const = default;
};

// An object read by key (unknown keys ignored, missing keys absent), or an
// array of exactly five (RawGame) / four (RawExe) values in field order.
// Anything else, or a field of the wrong JSON type, fails the element; one
// failing executable fails its game. The error texts stay inside.
Result<RawGame> raw_game_from_json(const Json& value);
Result<RawExe> raw_exe_from_json(const Json& value);
Result<std::vector<RawExe>> raw_exe_list_from_json(const Json& value);

// The identity of a readable element, or none when it is unusable: the id
// must be a non-empty string or a number (written as JSON text), the name
// must be present; the icon is icon_hash when present, else icon, and an
// empty one means no icon.
std::optional<GameInfo> game_info_from_raw(const RawGame& game);

}  // namespace tessaron::games
