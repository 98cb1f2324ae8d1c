/*
 * Turns parsed JSON into game and executable records, then reduces a record to its identity. Each
 * reader first points one local per field at its JSON value, by key or by position, so both input
 * shapes share the type checks that follow. Errors pass upward unchanged, from an executable
 * through its list to the game. Reading judges only JSON types; whether a game can be used is
 * decided separately in game_info_from_raw.
 */
#include "core/games/records.h"

namespace tessaron::games {
namespace {

// A text field: a string, or null / missing for absent.
bool read_text(const Json* value, std::optional<std::string>& out) {
  // True means "no type error", not "text found": out stays untouched, so a missing key and a null
  // both end as an empty optional.
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// The returned pointer refers into object and is valid only while that value lives unchanged.
const Json* field(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

Result<RawExe> raw_exe_from_json(const Json& value) {
  const Json *name = nullptr, *os = nullptr, *launcher = nullptr, *arguments = nullptr;
  if (value.is_object()) {
    name = field(value, "name");
    os = field(value, "os");
    launcher = field(value, "is_launcher");
    arguments = field(value, "arguments");
  } else if (value.is_array()) {
    // The exact size makes the fixed indexes below valid, since operator[] on a const array does
    // not check bounds.
    if (value.size() != 4) return fail("an executable array holds four values");
    name = &value[0];
    os = &value[1];
    launcher = &value[2];
    arguments = &value[3];
  } else {
    return fail("an executable is an object or an array");
  }
  RawExe exe;
  if (!read_text(name, exe.name) || !read_text(os, exe.os) || !read_text(arguments, exe.arguments))
    return fail("an executable field is not text");
  // Null is treated differently from the text fields: a missing key leaves false, but an explicit
  // null is not a bool and fails the element.
  if (launcher != nullptr) {
    if (!launcher->is_boolean()) return fail("is_launcher is not a bool");
    exe.is_launcher = launcher->get<bool>();
  }
  return exe;
}

Result<std::vector<RawExe>> raw_exe_list_from_json(const Json& value) {
  if (!value.is_array()) return fail("executables is not a list");
  std::vector<RawExe> list;
  list.reserve(value.size());
  for (const Json& element : value) {
    Result<RawExe> exe = raw_exe_from_json(element);
    if (!exe) return fail(exe.error());
    list.push_back(std::move(*exe));
  }
  return list;
}

Result<RawGame> raw_game_from_json(const Json& value) {
  const Json *id = nullptr, *name = nullptr, *executables = nullptr, *icon_hash = nullptr, *icon = nullptr;
  if (value.is_object()) {
    id = field(value, "id");
    name = field(value, "name");
    executables = field(value, "executables");
    icon_hash = field(value, "icon_hash");
    icon = field(value, "icon");
  } else if (value.is_array()) {
    if (value.size() != 5) return fail("a game array holds five values");
    id = &value[0];
    name = &value[1];
    executables = &value[2];
    icon_hash = &value[3];
    icon = &value[4];
  } else {
    return fail("a game is an object or an array");
  }
  RawGame game;
  // Copied whatever its type, so an id such as [1] still reads here and is turned down later by
  // game_info_from_raw.
  if (id != nullptr && !id->is_null()) game.id = *id;
  if (!read_text(name, game.name) || !read_text(icon_hash, game.icon_hash) || !read_text(icon, game.icon))
    return fail("a game field is not text");
  // A missing key leaves the list empty, while an explicit null reaches the list reader and fails
  // as not a list.
  if (executables != nullptr) {
    Result<std::vector<RawExe>> list = raw_exe_list_from_json(*executables);
    if (!list) return fail(list.error());
    game.executables = std::move(*list);
  }
  return game;
}

std::optional<GameInfo> game_info_from_raw(const RawGame& game) {
  if (!game.id || !game.name) return std::nullopt;
  GameInfo info;
  if (game.id->is_string()) {
    info.id = game.id->get<std::string>();
    if (info.id.empty()) return std::nullopt;
  } else if (game.id->is_number()) {
    // Integers in plain decimal; other numbers in the writer's shortest
    // round-trip form.
    info.id = json_compact(*game.id);
  } else {
    return std::nullopt;
  }
  info.name = *game.name;
  // Presence decides, not content: an icon_hash of "" beside an icon of "abc" selects the empty
  // text, and the game gets no icon.
  const std::optional<std::string>& icon = game.icon_hash ? game.icon_hash : game.icon;
  if (icon && !icon->empty()) info.icon = icon;
  return info;
}

}  // namespace tessaron::games
